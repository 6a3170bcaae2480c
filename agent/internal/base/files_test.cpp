/*
 * Runs the file helpers against real temporary folders. The tests check the replaced content and
 * mode, and that a failed replacement keeps what was there, whether it fails at opening the
 * temporary file or at the final rename.
 */
#include "agent/internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/process.h"

namespace base {
namespace {

TEST(WriteFileAtomic, ReplacesWholeFilesWithTheirMode) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/a/b/settings.json";
  ASSERT_TRUE(makeDirectories(dir.path() + "/a/b", 0700));
  ASSERT_TRUE(writeFileAtomic(path, "first", 0600));
  // The second write asks for another mode, which shows that the mode comes from the new file and
  // not from the one replaced.
  ASSERT_TRUE(writeFileAtomic(path, "second", 0644));
  EXPECT_EQ(readFile(path).value(), "second");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(WriteFileAtomic, AFailedWriteLeavesTheOldFile) {
  // Permission bits do not hold root back, so the write expected to fail would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  ASSERT_TRUE(writeFileAtomic(path, "whole", 0644));
  ::chmod(dir.path().c_str(), 0500);
  auto failed = writeFileAtomic(path, "new", 0644);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(failed);
  EXPECT_EQ(readFile(path).value(), "whole");
}

TEST(WriteFileAtomic, AFolderInTheWayFailsAndLeavesNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/taken";
  std::filesystem::create_directory(path);
  // The data is written in full before the rename onto a folder fails, so this covers the removal
  // of a finished temporary file.
  auto failed = writeFileAtomic(path, "data", 0644);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_TRUE(readFile(dir.path() + "/missing").error().is(Kind::NotExist));
}

}  // namespace
}  // namespace base
