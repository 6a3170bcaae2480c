/*
 * Checks the placement rules as plain text and on real temporary folders: first the name helpers,
 * then free names for single files, then batch members and their top folder. The batch tests
 * follow the steps of a folder download, from manifest path to member, top folder and created
 * subfolders. Failure tests look at the error kind as well as the message, because these failures
 * have to be final.
 */
#include "agent/internal/connectbridge/download_placement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/process.h"

namespace connectbridge {
namespace {

namespace fs = std::filesystem;

// Creates missing parents too, so a test can name a nested file directly.
void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "taken";
}

// Every path below `root`, relative to it, sorted.
std::vector<std::string> treeOf(const std::string& root) {
  std::vector<std::string> paths;
  // The iterator does not enter linked folders, and its order is unspecified, hence the sort.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(FolderRootNames, TopFolderAndStrippedPrefix) {
  struct Case {
    std::string_view root, path, baseName, stripped;
  };
  // The second root needs both trims, white space before slashes: "  /A/Photos/ " becomes
  // "A/Photos". " / " becomes empty, so its path stays as it is, and "B/Photos/x.jpg" keeps a
  // parent that the root does not have.
  const Case cases[] = {
      {"Projects/2024/Photos", "Projects/2024/Photos/a/b.jpg", "Photos", "Photos/a/b.jpg"},
      {"  /A/Photos/ ", "A/Photos/x.jpg", "Photos", "Photos/x.jpg"},
      {"Photos", "Photos/x.jpg", "Photos", "Photos/x.jpg"},
      {"A/Photos", "B/Photos/x.jpg", "Photos", "B/Photos/x.jpg"},
      {"", "x.jpg", "", "x.jpg"},
      {" / ", "x.jpg", "", "x.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(folderBaseName(c.root), c.baseName);
    EXPECT_EQ(stripFolderRootPrefix(c.path, c.root), c.stripped);
  }
}

TEST(CleanPath, LexicalRules) {
  // "/a/../.." stops at "/", whereas the relative "a/../../b" keeps its ".." in front;
  // `batchMemberPath` depends on seeing that leftover.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},          {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/../..", "/"},
      {"a/../../b", "../b"}, {"/x/y/../z", "/x/z"}, {"./", "."},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(cleanPath(path), clean) << path;
}

TEST(UniqueDestinationPath, PicksTheFirstFreeName) {
  struct Case {
    std::string_view name;
    std::vector<std::string> taken;
    std::string_view expected;
  };
  const Case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"README", {"README"}, "README (1)"},
      {"docs/2024/report.pdf", {}, "report.pdf"},
      {"../../outside.txt", {}, "outside.txt"},
      {"", {}, "tamlo-download"},
      {".", {"tamlo-download"}, "tamlo-download (1)"},
      {"/", {"tamlo-download", "tamlo-download (1)"}, "tamlo-download (2)"},
      {"a/..", {}, "tamlo-download"},
      {"photos/", {}, "photos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, or files from one would count as taken in the next.
    testsupport::TempDir dir;
    for (const std::string& name : c.taken) touch(dir.path() + "/" + name);
    EXPECT_EQ(uniqueDestinationPath(dir.path(), c.name).value(), dir.path() + "/" + std::string(c.expected));
  }
}

TEST(UniqueDestinationPath, ADanglingLinkCountsAsTaken) {
  testsupport::TempDir dir;
  // The target does not exist, so following the link would report ENOENT and make the name look
  // free.
  fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/report.pdf");
  EXPECT_EQ(uniqueDestinationPath(dir.path(), "report.pdf").value(), dir.path() + "/report (1).pdf");
}

TEST(UniqueDestinationPath, FailuresAreFinal) {
  testsupport::TempDir dir;
  touch(dir.path() + "/a.txt");
  // Together with "a.txt" this fills all 10,000 candidates, the exact limit of the search.
  for (int n = 1; n <= 9999; ++n) touch(fmt::format("{}/a ({}).txt", dir.path(), n));
  touch(dir.path() + "/file");

  struct Case {
    std::string folder, name, messageStart;
  };
  // "file" is a regular file, so looking up "file/x" fails with ENOTDIR rather than ENOENT. The
  // third name is built with its length, 3, because a plain literal would end at the NUL.
  const Case cases[] = {
      {dir.path(), "a.txt", "could not find a free file name"},
      {dir.path() + "/file", "x", "checking the destination path failed: lstat " + dir.path() + "/file/x: "},
      {dir.path(), std::string("a\0b", 3), "download path \"a\\x00b\" is not a valid file name"},
  };
  for (const Case& c : cases) {
    auto path = uniqueDestinationPath(c.folder, c.name);
    ASSERT_FALSE(path) << c.name;
    EXPECT_TRUE(path.error().message().starts_with(c.messageStart)) << path.error().message();
    EXPECT_TRUE(path.error().is(base::Kind::Permanent));
  }
}

TEST(PlaceBatchDownload, MembersLandInsideTheBatchsTopFolder) {
  struct Case {
    std::string_view manifestPath, folderRoot, name, member;
  };
  // In " Projects/2024/Photos/a/b.jpg\n" the white space goes first, then "Projects/2024/", then
  // "Photos/". In the ".config" row stripping gives "Photos/../.config/autostart/x.desktop",
  // cleaning removes "Photos" along with the "..", and no top folder is left to cut.
  const Case cases[] = {
      {"Photos/x.jpg", "Photos", "x.jpg", "x.jpg"},
      {"A/Photos/x.jpg", "A/Photos", "x.jpg", "x.jpg"},
      {" Projects/2024/Photos/a/b.jpg\n", "Projects/2024/Photos", "b.jpg", "a/b.jpg"},
      {"Photos/a/../b.jpg", "Photos", "b.jpg", "b.jpg"},
      {"  ", "Photos", "x.jpg", "x.jpg"},
      // Paths outside the root stay inside the top folder, never beside it.
      {"taxes-2025.pdf", "Projects/Photos", "taxes-2025.pdf", "taxes-2025.pdf"},
      {"home/.bashrc", "Projects/Photos", ".bashrc", "home/.bashrc"},
      {"Projects/Photos/../.config/autostart/x.desktop", "Projects/Photos", "x.desktop", ".config/autostart/x.desktop"},
      {"Photos", "Photos", "Photos", "tamlo-download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifestPath);
    auto member = batchMemberPath(c.manifestPath, c.folderRoot, c.name);
    ASSERT_TRUE(member) << member.error().message();
    EXPECT_EQ(*member, c.member);
  }
}

TEST(PlaceBatchDownload, PathsThatLeaveTheFolderAreRefused) {
  struct Case {
    std::string manifestPath, folderRoot, message;
  };
  // The last path holds 17 bytes with its NUL. Read as text it cleans to "y" and would stay below
  // the folder, so only the NUL check refuses it.
  const Case cases[] = {
      {"../x", "Photos", "download path \"../x\" leaves the chosen folder"},
      {"a/../../x", "Photos", "download path \"a/../../x\" leaves the chosen folder"},
      {"/etc/x", "Photos", "download path \"/etc/x\" leaves the chosen folder"},
      {"..", "Photos", "download path \"..\" leaves the chosen folder"},
      {"A/../../x", "A/Photos", "download path \"A/../../x\" leaves the chosen folder"},
      {"A/Photos/../../../x", "A/Photos", "download path \"A/Photos/../../../x\" leaves the chosen folder"},
      {std::string("Photos/x\0/../../y", 17), "Photos",
       "download path \"Photos/x\\x00/../../y\" is not a valid file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifestPath);
    auto member = batchMemberPath(c.manifestPath, c.folderRoot, "x");
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().message(), c.message);
    EXPECT_TRUE(member.error().is(base::Kind::Permanent));
  }
}

TEST(PlaceBatchDownload, TheTopFolderIsNewAndNeverReachesThroughALink) {
  testsupport::TempDir dir;
  const std::string chosen = dir.path() + "/chosen";
  touch(chosen + "/Photos/taken.jpg");  // the user's own folder of that name
  touch(chosen + "/Photos (1)");        // a file
  fs::create_symlink(dir.path(), chosen + "/Photos (2)");

  // A folder, a file and a link occupy the first three names, so the new folder gets number 3.
  auto top = createBatchTopFolder(chosen, "Photos");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(*top, chosen + "/Photos (3)");
  EXPECT_EQ(treeOf(*top), std::vector<std::string>{});
  // Neither "new" nor "chosen" exists yet, so both are created; ".." cannot name a new folder and
  // gives way to the fallback.
  EXPECT_EQ(createBatchTopFolder(dir.path() + "/new/chosen", "..").value(), dir.path() + "/new/chosen/tamlo-download");

  auto placed = placeInBatchFolder(*top, "a/b/c.jpg");
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->destination, *top + "/a/b/c.jpg");
  EXPECT_EQ(placed->revealPath, *top);
  EXPECT_TRUE(fs::is_directory(*top + "/a/b"));

  // A link planted inside is not followed.
  fs::create_symlink(dir.path(), *top + "/linked");
  // mkdirat meets the link as EEXIST, and the open with O_NOFOLLOW then fails, so the error names
  // "linked".
  auto through = placeInBatchFolder(*top, "linked/x.jpg");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().message().starts_with("could not create the destination folder: " + *top + "/linked: "))
      << through.error().message();
  EXPECT_TRUE(through.error().is(base::Kind::Permanent));
  EXPECT_EQ(treeOf(chosen + "/Photos"), std::vector<std::string>{"taken.jpg"});
}

TEST(PlaceDownload, AFolderThatCannotBeCreatedIsAFinalError) {
  testsupport::TempDir dir;
  touch(dir.path() + "/file");
  // A path below a regular file cannot be created, and both functions fail in the same first step,
  // before any name is tried.
  const std::string inside = dir.path() + "/file/sub";
  auto single = placeSingleDownload(inside, "x");
  auto top = createBatchTopFolder(inside, "Photos");
  ASSERT_FALSE(single);
  ASSERT_FALSE(top);
  for (const base::Error& error : {single.error(), top.error()}) {
    EXPECT_TRUE(error.message().starts_with("could not create the destination folder: ")) << error.message();
    EXPECT_TRUE(error.is(base::Kind::Permanent));
  }
}

}  // namespace
}  // namespace connectbridge
