/*
 * Runs one table of paths through the three single-path functions, so each row shows how they
 * agree on the same text, then checks joinPath separately.
 */
#include "agent/internal/install/paths.h"

#include <gtest/gtest.h>

namespace install {
namespace {

TEST(Paths, WorkOnTheTextAlone) {
  const struct {
    std::string_view path;
    std::string_view clean, parent, last;
  } cases[] = {
      {"/Volumes/X/Q.app", "/Volumes/X/Q.app", "/Volumes/X", "Q.app"},
      {"/a//b/./c/../d/", "/a/b/d", "/a/b", "d"},
      {"/Q.app", "/Q.app", "/", "Q.app"},
      {"/", "/", "/", "/"},
      {"Q.app", "Q.app", ".", "Q.app"},
      {"", ".", ".", "."},
      {"/../x", "/x", "/", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.clean);
    EXPECT_EQ(parentFolder(c.path), c.parent);
    EXPECT_EQ(lastElement(c.path), c.last);
  }
  // The raw joins are "/var/folders/T//mount" and "//Q.app"; cleaning removes the doubled slash.
  EXPECT_EQ(joinPath("/var/folders/T/", "mount"), "/var/folders/T/mount");
  EXPECT_EQ(joinPath("/", "Q.app"), "/Q.app");
}

}  // namespace
}  // namespace install
