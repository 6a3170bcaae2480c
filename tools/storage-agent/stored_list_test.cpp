/*
 * Runs listStoredFiles on real folders and checks paths, sizes, order and a modification time. One
 * test mixes regular files with entries that must be left out, the other gives a root that is
 * missing and one that is a plain file.
 */
#include "tools/storage-agent/stored_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"

namespace storageagent {
namespace {

using namespace std::chrono_literals;

// The path needs a "/", as all before the last one is made as the parent folder. A failed ASSERT
// leaves only this helper, not the calling test.
void put(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(base::makeDirectories(path.substr(0, path.rfind('/')), 0755).has_value());
  ASSERT_TRUE(base::writeFileAtomic(path, bytes, 0644).has_value());
}

TEST(ListStoredFiles, ListsStoredFilesOnlyInPathOrder) {
  testsupport::TempDir temp;
  const std::string root = temp.path() + "/data";
  put(root + "/b/deep/z.bin", "zz");
  put(root + "/a.txt", "");
  put(root + "/b/c d.txt", "hello");
  put(root + "/.tamlo-agent/uploads/x.part", "partial");  // the agent's own state
  put(root + "/b/.tamlo-agent/kept.txt", "1");            // only the top-level state folder is private
  ASSERT_EQ(::symlink((root + "/a.txt").c_str(), (root + "/link.txt").c_str()), 0);
  // If links were followed, the files under b would be listed a second time through this one.
  ASSERT_EQ(::symlink((root + "/b").c_str(), (root + "/linked-folder").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  // The first entry is the access time, left alone by UTIME_OMIT; the second sets the modification
  // time to 1700000000.25 s. It is set after the writing, which would change it.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/b/c d.txt").c_str(), times, 0), 0);

  auto list = listStoredFiles(DataFolder(root));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (const ListedFile& file : list->files) seen.emplace_back(file.path, file.size);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{
                      {"a.txt", 0}, {"b/.tamlo-agent/kept.txt", 1}, {"b/c d.txt", 5}, {"b/deep/z.bin", 2}}));
  EXPECT_EQ(list->files[2].modifiedAt, base::Time(1700000000s + 250ms));
}

TEST(ListStoredFiles, AMissingDataFolderHoldsNothingButAFileInItsPlaceIsAnError) {
  testsupport::TempDir temp;
  auto missing = listStoredFiles(DataFolder(temp.path() + "/never-made"));
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_TRUE(missing->files.empty());

  put(temp.path() + "/plain", "x");
  auto notAFolder = listStoredFiles(DataFolder(temp.path() + "/plain"));
  ASSERT_FALSE(notAFolder.has_value());
  // Only a missing root counts as empty; other failures to open it carry the path and the system's
  // reason.
  EXPECT_EQ(notAFolder.error().message(), "list " + temp.path() + "/plain: not a directory");
}

}  // namespace
}  // namespace storageagent
