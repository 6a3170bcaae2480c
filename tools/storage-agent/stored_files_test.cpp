/*
 * Checks when StoredFiles answers from kept digests and when it hashes the file again. The tests
 * put files into a temporary data folder, then either hand over digests with remember() or let
 * open() work them out, and use a new StoredFiles wherever only what lies on disk may carry over.
 * An answer looks the same whether it was read or hashed, so one test plants digests of other
 * bytes, and the rest look for entries in the digests folder.
 */
#include "tools/storage-agent/stored_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"
#include "tools/storage-agent/test_client.h"

namespace storageagent {
namespace {

using testclient::manifestOf;
using testclient::pattern;

constexpr std::int64_t kChunk = 1024;
// 3172 bytes: four chunks of kChunk (the last of 100 bytes) or two of 2 * kChunk (2048 and 1124),
// so the file has several chunks at either size used here.
const std::string kFile = pattern(3 * kChunk + 100, 3);

class StoredFilesTest : public ::testing::Test {
 protected:
  DataFolder folder() const { return DataFolder(temp_.path()); }
  std::string local(const std::string& path) const { return temp_.path() + "/" + path; }

  struct stat statusOf(const std::string& path) const {
    struct stat info {};
    EXPECT_EQ(::stat(local(path).c_str(), &info), 0);
    return info;
  }

  std::vector<transfer::Sha256Digest> digestsOf(const transfer::Manifest& manifest) const {
    std::vector<transfer::Sha256Digest> digests;
    for (const auto& chunk : *manifest.chunks) digests.push_back(chunk.sha256);
    return digests;
  }

  // The digests a new agent on the folder offers for the path.
  std::vector<transfer::Sha256Digest> offered(const std::string& path, std::int64_t chunkSize = kChunk) const {
    // A new object has nothing in memory, so the digests come from a record on disk or from
    // hashing.
    StoredFiles files(folder());
    auto opened = files.open(base::Context::background(), path, chunkSize);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? digestsOf(opened->manifest) : std::vector<transfer::Sha256Digest>{};
  }

  testsupport::TempDir temp_;
};

// A record stands for the version of the file it was written for, and for nothing else: the
// digests it holds (here on purpose those of other bytes, to see where an answer came from) are
// offered only while the file is unchanged.
TEST_F(StoredFilesTest, ARecordIsUsedOnlyForTheVersionOfTheFileItWasWrittenFor) {
  const auto truth = manifestOf(kFile, "a.bin", kChunk);
  // Same size and chunk layout as the truth, so only the digests tell the two apart.
  const auto marked = manifestOf(pattern(kFile.size(), 9), "a.bin", kChunk);
  ASSERT_NE(digestsOf(truth), digestsOf(marked));

  struct Case {
    std::string name;
    // Runs between remember() and the next open(), to change the file, its record or nothing.
    std::function<void(const std::string& path)> afterRecord;
    std::int64_t chunkSize;
    bool fromRecord;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, kChunk, true},
      {"asked in other chunks", [](const std::string&) {}, 2 * kChunk, false},
      {"rewritten with the same bytes",
       [&](const std::string& file) { ASSERT_TRUE(base::writeFileAtomic(file, kFile, 0644).has_value()); }, kChunk,
       false},
      {"record cut short",
       [&](const std::string&) {
         for (const auto& entry : std::filesystem::directory_iterator(folder().digestsDir())) {
           std::filesystem::resize_file(entry.path(), std::filesystem::file_size(entry.path()) - 10);
         }
       },
       kChunk, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the records of the case before, which could otherwise answer for this one.
    std::filesystem::remove_all(folder().digestsDir());
    ASSERT_TRUE(base::writeFileAtomic(local("a.bin"), kFile, 0644).has_value());
    // The temporary object is gone after this statement and its memory with it; only the record is
    // left for offered() to find.
    StoredFiles(folder()).remember("a.bin", statusOf("a.bin"), marked);
    c.afterRecord(local("a.bin"));
    const auto expected = c.fromRecord ? digestsOf(marked) : digestsOf(manifestOf(kFile, "a.bin", c.chunkSize));
    EXPECT_EQ(offered("a.bin", c.chunkSize), expected);
  }
}

TEST_F(StoredFilesTest, AFileHashedOnceIsNotHashedAgainByTheNextAgent) {
  ASSERT_TRUE(base::writeFileAtomic(local("b.bin"), kFile, 0644).has_value());
  EXPECT_EQ(offered("b.bin"), digestsOf(manifestOf(kFile, "b.bin", kChunk)));
  const auto records = std::filesystem::directory_iterator(folder().digestsDir());
  // The empty braces make the end iterator, so this counts the entries of the folder.
  EXPECT_EQ(std::distance(records, {}), 1) << "the hashed file's record";
}

TEST_F(StoredFilesTest, OnlyFilesOfSeveralChunksGetARecord) {
  const std::string small = pattern(kChunk - 1, 4);
  ASSERT_TRUE(base::writeFileAtomic(local("small.bin"), small, 0644).has_value());
  StoredFiles files(folder());
  files.remember("small.bin", statusOf("small.bin"), manifestOf(small, "small.bin", kChunk));
  EXPECT_FALSE(std::filesystem::exists(folder().digestsDir()));
  // What was remembered still serves this agent, with the file's own time.
  auto opened = files.open(base::Context::background(), "small.bin", kChunk);
  ASSERT_TRUE(opened.has_value());
  // A second object knows nothing of the remembered digests and finds no record, so it hashes the
  // file and gives the manifest to compare with.
  auto hashed = StoredFiles(folder()).open(base::Context::background(), "small.bin", kChunk);
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(opened->manifest, hashed->manifest);
  EXPECT_FALSE(std::filesystem::exists(folder().digestsDir()));
}

TEST_F(StoredFilesTest, AManifestInChunksOfAnotherSizeIsNotKept) {
  ASSERT_TRUE(base::writeFileAtomic(local("c.bin"), kFile, 0644).has_value());
  auto uneven = manifestOf(kFile, "c.bin", kChunk);
  // Four chunks of 1024 bytes now claim a size of 2048, at which the file would have two.
  uneven.chunkSizeBytes = 2 * kChunk;  // the chunks say otherwise
  StoredFiles(folder()).remember("c.bin", statusOf("c.bin"), uneven);
  EXPECT_FALSE(std::filesystem::exists(folder().digestsDir()));
}

}  // namespace
}  // namespace storageagent
