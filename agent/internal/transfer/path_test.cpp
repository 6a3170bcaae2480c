/*
 * Checks the path rules through tables of inputs and expected results, one table per function.
 * Each loop runs its rows through the function and compares either the returned path or the exact
 * error text, so rewording a message in the code breaks these tests. The three message constants
 * are shared by the tables; the later tests put a prefix before them to spell out wrapped errors.
 */
#include "agent/internal/transfer/path.h"

#include <gtest/gtest.h>

namespace transfer {
namespace {

using namespace std::string_literals;

constexpr std::string_view kRequired = "assignment path is required";
constexpr std::string_view kNotRelative = "assignment path must be relative to the portal root";
constexpr std::string_view kEscapes = "assignment path escapes the portal root";

struct PathCase {
  // A std::string, not a C string, so that the rows with the s suffix keep their embedded NUL and
  // the text behind it.
  std::string input;
  std::string want;  // the clean path, or the error text
  bool fails = false;
};

TEST(NormalizeRelativePath, CleansOrRefuses) {
  // "Ce00Z/+/ " stands here both as a result and as an input: trimming happens before cleaning, so
  // a last element that is a blank survives the first pass and is trimmed by a second one.
  // Normalizing twice can therefore differ from normalizing once.
  const PathCase cases[] = {
      {" a\\b//c/./d ", "a/b/c/d"},
      {"\t Photos/2024/ \n", "Photos/2024"},
      {"a/b/../c", "a/c"},
      {"a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"..a/b", "..a/b"},
      // Only the whole text is trimmed: a blank element is a name like any other.
      {"a/ /b", "a/ /b"},
      {"Ce00Z/+//////// //", "Ce00Z/+/ "},
      {"Ce00Z/+/ ", "Ce00Z/+"},
      {"a..", "a.."},
      {"a/../..", std::string(kEscapes), true},
      {"a/..", std::string(kEscapes), true},
      {".", std::string(kEscapes), true},
      {"./", std::string(kEscapes), true},
      {"..", std::string(kEscapes), true},
      {"../a", std::string(kEscapes), true},
      {"a\\..\\..\\b", std::string(kEscapes), true},
      {"C:foo", std::string(kNotRelative), true},
      {"C:\\Users\\x", std::string(kNotRelative), true},
      {"a/b:c", std::string(kNotRelative), true},
      {"/etc", std::string(kNotRelative), true},
      {"\\\\server\\share", std::string(kNotRelative), true},
      {"  /etc", std::string(kNotRelative), true},
      {"   ", std::string(kRequired), true},
      {"", std::string(kRequired), true},
      {"a\0b"s, std::string(kRequired), true},
      {"\0/etc"s, std::string(kRequired), true},
  };
  for (const PathCase& c : cases) {
    auto path = normalizeRelativePath(c.input);
    if (c.fails) {
      // ASSERT leaves the test function at once, so error() is not asked of a success and the rows
      // after a failing one do not run; the EXPECT below lets the loop go on.
      ASSERT_FALSE(path) << c.input;
      EXPECT_EQ(path.error().message(), c.want) << c.input;
    } else {
      ASSERT_TRUE(path) << c.input << ": " << path.error().message();
      EXPECT_EQ(*path, c.want) << c.input;
    }
  }
}

// The root is given raw and is normalized by the call (" Photos/ " matches "Photos/a"), while the
// paths here are already clean. "Photos2/x" guards the element boundary, and "photos/x" the
// case-sensitive comparison.
TEST(CheckWithinAllowedRoot, ComparesWholeElements) {
  const struct {
    std::string root;
    std::string path;
    std::string error;  // empty: allowed
  } cases[] = {
      {"", "anything/at/all", ""},
      {"  ", "anything", ""},
      {"Photos", "Photos", ""},
      {"Photos", "Photos/a/b.jpg", ""},
      {" Photos/ ", "Photos/a", ""},
      {"Photos", "Photos2/x", "path escapes the authorized virtual root"},
      {"Photos", "photos/x", "path escapes the authorized virtual root"},
      {"Photos/2024", "Photos", "path escapes the authorized virtual root"},
      {"/Photos", "Photos", "invalid authorized virtual root: " + std::string(kNotRelative)},
      {"a/..", "a", "invalid authorized virtual root: " + std::string(kEscapes)},
  };
  for (const auto& c : cases) {
    auto status = checkWithinAllowedRoot(c.root, c.path);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(status) << c.root << " " << c.path << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.root << " " << c.path;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

// "Photos/../Other/x" begins with the root as text but normalizes to "Other/x", so it is refused
// only because normalization comes before the comparison. An empty root is an error here, whereas
// checkWithinAllowedRoot on its own lets it allow everything.
TEST(FolderScopedPathWithin, NormalizesBothThenChecks) {
  const struct {
    std::string root;
    std::string path;
    std::string want;
    bool fails = false;
  } cases[] = {
      {"Photos", "Photos", "Photos"},
      {"Photos", "Photos\\2024\\./a.jpg", "Photos/2024/a.jpg"},
      {"Photos/", " Photos//b ", "Photos/b"},
      {"Photos", "Photos2/x", "path escapes the authorized virtual root", true},
      {"Photos", "Photos/../Other/x", "path escapes the authorized virtual root", true},
      {"", "Photos/x", "invalid folder root: " + std::string(kRequired), true},
      {"..", "x", "invalid folder root: " + std::string(kEscapes), true},
      {"Photos", "../Photos", std::string(kEscapes), true},
      {"Photos", "/Photos/x", std::string(kNotRelative), true},
  };
  for (const auto& c : cases) {
    auto path = FolderScopedPathWithin(c.root, c.path);
    if (c.fails) {
      ASSERT_FALSE(path) << c.root << " " << c.path;
      EXPECT_EQ(path.error().message(), c.want);
    } else {
      ASSERT_TRUE(path) << c.root << " " << c.path << ": " << path.error().message();
      EXPECT_EQ(*path, c.want);
    }
  }
  auto empty = FolderScopedPathWithin("", "x");
  ASSERT_FALSE(empty);
  // Besides the joined text, the wrapped error must stay reachable as a cause of its own; the null
  // check guards the dereference below.
  ASSERT_NE(empty.error().cause(), nullptr);
  EXPECT_EQ(empty.error().cause()->message(), kRequired);
}

}  // namespace
}  // namespace transfer
