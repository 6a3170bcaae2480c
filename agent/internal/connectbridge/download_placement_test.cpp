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

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "taken";
}

// Every path below `root`, relative to it, sorted.
std::vector<std::string> treeOf(const std::string& root) {
  std::vector<std::string> paths;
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
    testsupport::TempDir dir;
    for (const std::string& name : c.taken) touch(dir.path() + "/" + name);
    EXPECT_EQ(uniqueDestinationPath(dir.path(), c.name).value(), dir.path() + "/" + std::string(c.expected));
  }
}

TEST(UniqueDestinationPath, ADanglingLinkCountsAsTaken) {
  testsupport::TempDir dir;
  fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/report.pdf");
  EXPECT_EQ(uniqueDestinationPath(dir.path(), "report.pdf").value(), dir.path() + "/report (1).pdf");
}

TEST(UniqueDestinationPath, FailuresAreFinal) {
  testsupport::TempDir dir;
  touch(dir.path() + "/a.txt");
  for (int n = 1; n <= 9999; ++n) touch(fmt::format("{}/a ({}).txt", dir.path(), n));
  touch(dir.path() + "/file");

  struct Case {
    std::string folder, name, messageStart;
  };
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

TEST(PlaceBatchDownload, FolderMembersKeepTheRootsTopFolder) {
  struct Case {
    std::string_view manifestPath, folderRoot, name, destination, reveal;
  };
  const Case cases[] = {
      {"Photos/x.jpg", "Photos", "x.jpg", "Photos/x.jpg", "Photos"},
      {"A/Photos/x.jpg", "A/Photos", "x.jpg", "Photos/x.jpg", "Photos"},
      {" Projects/2024/Photos/a/b.jpg\n", "Projects/2024/Photos", "b.jpg", "Photos/a/b.jpg", "Photos"},
      {"Photos/a/../b.jpg", "Photos", "b.jpg", "Photos/b.jpg", "Photos"},
      {"  ", "Photos", "x.jpg", "x.jpg", "Photos"},
      {"Photos/taken.jpg", "Photos", "taken.jpg", "Photos/taken.jpg", "Photos"},  // replaced, not renamed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifestPath);
    testsupport::TempDir dir;
    const std::string chosen = dir.path() + "/chosen";
    touch(chosen + "/Photos/taken.jpg");
    auto placed = placeBatchDownload(chosen, c.manifestPath, c.folderRoot, c.name);
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(placed->destination, chosen + "/" + std::string(c.destination));
    EXPECT_EQ(placed->revealPath, chosen + "/" + std::string(c.reveal));
    EXPECT_TRUE(fs::is_directory(fs::path(placed->destination).parent_path()));
  }
}

TEST(PlaceBatchDownload, PathsThatLeaveTheChosenFolderAreRefusedAndCreateNothing) {
  struct Case {
    std::string manifestPath, folderRoot, message;
  };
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
    testsupport::TempDir dir;
    auto placed = placeBatchDownload(dir.path() + "/chosen", c.manifestPath, c.folderRoot, "x");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().message(), c.message);
    EXPECT_TRUE(placed.error().is(base::Kind::Permanent));
    EXPECT_EQ(treeOf(dir.path()), std::vector<std::string>{});
  }
}

TEST(PlaceBatchDownload, WithoutARootMembersGetFreeNamesInTheCreatedFolder) {
  testsupport::TempDir dir;
  const std::string chosen = dir.path() + "/new/chosen";
  auto first = placeBatchDownload(chosen, "ignored/path.bin", "  ", "report.pdf");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->destination, chosen + "/report.pdf");
  EXPECT_EQ(first->revealPath, first->destination);
  touch(first->destination);
  EXPECT_EQ(placeBatchDownload(chosen, "", "", "report.pdf")->destination, chosen + "/report (1).pdf");
}

TEST(PlaceDownload, AFolderThatCannotBeCreatedIsAFinalError) {
  testsupport::TempDir dir;
  touch(dir.path() + "/file");
  const std::string inside = dir.path() + "/file/sub";
  for (auto placed : {placeSingleDownload(inside, "x"), placeBatchDownload(inside, "Photos/x", "Photos", "x")}) {
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().message().starts_with("could not create the destination folder: "))
        << placed.error().message();
    EXPECT_TRUE(placed.error().is(base::Kind::Permanent));
  }
}

}  // namespace
}  // namespace connectbridge
