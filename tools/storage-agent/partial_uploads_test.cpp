/*
 * Runs partial uploads against real files in a temporary folder, covering resumption, overlapping
 * chunks, completion and chunks kept without a log. A restart is imitated by opening the path
 * through a new UploadStore on the same folder once the earlier upload object is gone, so that
 * what is held can come only from disk.
 */
#include "tools/storage-agent/partial_uploads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"
#include "tools/storage-agent/test_client.h"

namespace storageagent {
namespace {

using testclient::bytesOf;
using testclient::manifestOf;
using testclient::pattern;

constexpr std::int64_t kChunk = 1024;
// 3172 bytes: at kChunk that makes four chunks, the last of 100 bytes at offset 3072.
const std::string kFile = pattern(3 * kChunk + 100, 3);

class PartialUploadTest : public ::testing::Test {
 protected:
  std::string uploadsDir() const { return temp_.path() + "/uploads"; }

  static void storeChunks(PartialUpload& upload, const transfer::Manifest& manifest, std::string_view file,
                          std::initializer_list<std::size_t> indexes, bool logged = true) {
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    for (const std::size_t index : indexes) {
      const auto& chunk = manifest.chunks->at(index);
      ASSERT_TRUE(upload.store(chunk, bytesOf(file, chunk), logged).has_value());
    }
  }

  // The one file in the uploads folder whose name ends so.
  std::string stateFile(std::string_view suffix) const {
    for (const auto& entry : std::filesystem::directory_iterator(uploadsDir())) {
      if (entry.path().string().ends_with(suffix)) return entry.path().string();
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty name returned.
    ADD_FAILURE() << "no " << suffix << " file";
    return "";
  }

  testsupport::TempDir temp_;
};

TEST_F(PartialUploadTest, HeldChunksSurviveANewStoreOnlyWhileTheirBytesStillVerify) {
  const auto manifest = manifestOf(kFile, "a.bin", kChunk);
  // The store and the upload are temporaries that end with this statement, which closes their
  // files before the test alters them.
  storeChunks(*UploadStore(uploadsDir()).open("a.bin"), manifest, kFile, {0, 1, 2});

  // A byte of chunk 1 changes on disk, and a crash left half a line at the end of the log.
  {
    std::fstream part(stateFile(".part"), std::ios::in | std::ios::out | std::ios::binary);
    // Byte 1031 lies in chunk 1, which covers 1024..2047; flipping its lowest bit makes sure that
    // it differs from what was stored.
    part.seekp(kChunk + 7);
    part.put(static_cast<char>(kFile[kChunk + 7] ^ 1));
    std::ofstream log(stateFile(".chunks"), std::ios::app);
    // No newline follows, so the line does not count although its three numbers fit chunk 3.
    log << "3 3072 100 ab";
  }
  auto reopened = UploadStore(uploadsDir()).open("a.bin");
  // Chunk 1 fails its digest and chunk 3 was never stored; the damage to either leaves 0 and 2
  // held.
  EXPECT_EQ(reopened->missingIndexes(manifest), (std::vector<std::int64_t>{1, 3}));
  // Another path has nothing held.
  EXPECT_EQ(UploadStore(uploadsDir()).open("b.bin")->missingIndexes(manifest), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST_F(PartialUploadTest, NewBytesReplaceTheChunksTheyOverlap) {
  const auto whole = manifestOf(kFile, "a.bin", kChunk);
  const auto halves = manifestOf(kFile, "a.bin", kChunk / 2);
  UploadStore store(uploadsDir());
  auto upload = store.open("a.bin");
  storeChunks(*upload, whole, kFile, {0, 1});
  storeChunks(*upload, halves, kFile, {1});  // bytes 512..1023: inside chunk 0 of the whole manifest
  // Chunk 0 is gone as a whole though half of its bytes were not touched; chunk 1 stays, since the
  // new range ends exactly where it begins.
  EXPECT_EQ(upload->missingIndexes(whole), (std::vector<std::int64_t>{0, 2, 3}));
  // Halves 2 and 3 have their bytes on disk, but as one chunk of 1024 bytes, which matches
  // neither. The seventh half, index 6, is the 100 bytes at the end.
  EXPECT_EQ(upload->missingIndexes(halves), (std::vector<std::int64_t>{0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(store.open("a.bin"), upload) << "streams of one path share its state";
}

TEST_F(PartialUploadTest, CompletionPutsTheFileInPlaceOnlyWhenEveryChunkIsHeld) {
  auto manifest = manifestOf(kFile, "a/b/c.bin", kChunk);
  // The 250 ns show that the fraction of a second reaches the file as well as the whole seconds.
  manifest.modifiedAt = base::Time(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(250));
  const std::string destination = temp_.path() + "/data/a/b/c.bin";
  auto upload = UploadStore(uploadsDir()).open("a/b/c.bin");
  // Chunk 2 is left out while chunk 3 is there, so the partial file already has its full length
  // and only the count of held chunks can reveal the gap.
  storeChunks(*upload, manifest, kFile, {0, 1, 3});

  auto early = upload->complete(manifest, destination);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "upload is incomplete: 1 of 4 chunks are missing");
  EXPECT_FALSE(std::filesystem::exists(destination));

  storeChunks(*upload, manifest, kFile, {2});
  ASSERT_TRUE(upload->complete(manifest, destination).has_value());
  EXPECT_EQ(base::readFile(destination).value_or(""), kFile);
  struct stat info {};
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 250);
  EXPECT_TRUE(std::filesystem::is_empty(uploadsDir())) << "the partial state is gone";
  // The same object must forget its chunks, because their bytes have moved away with the file.
  EXPECT_EQ(upload->missingIndexes(manifest), (std::vector<std::int64_t>{0, 1, 2, 3}));

  // An empty file has no chunks to wait for.
  const auto empty = manifestOf("", "empty.bin", kChunk);
  // No chunk was ever stored here, so complete() itself has to create the file that it renames.
  ASSERT_TRUE(UploadStore(uploadsDir()).open("empty.bin")->complete(empty, temp_.path() + "/data/empty.bin"));
  EXPECT_EQ(base::readFile(temp_.path() + "/data/empty.bin").value_or("<none>"), "");
}

// A chunk kept without the log is held while the agent runs, leaves no log file behind, and is
// asked for again after a restart.
TEST_F(PartialUploadTest, AChunkKeptWithoutTheLogIsHeldUntilARestart) {
  const std::string small = pattern(kChunk - 10, 5);
  const auto manifest = manifestOf(small, "small.bin", kChunk);
  {
    auto upload = UploadStore(uploadsDir()).open("small.bin");
    storeChunks(*upload, manifest, small, {0}, /*logged=*/false);
    EXPECT_TRUE(upload->missingIndexes(manifest).empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(uploadsDir()), {}), 1) << "only the partial file";
  }
  auto restarted = UploadStore(uploadsDir()).open("small.bin");
  // The partial file still has the right bytes, but without a log nothing says so.
  EXPECT_EQ(restarted->missingIndexes(manifest), (std::vector<std::int64_t>{0}));
  storeChunks(*restarted, manifest, small, {0}, /*logged=*/false);
  ASSERT_TRUE(restarted->complete(manifest, temp_.path() + "/data/small.bin").has_value());
  EXPECT_EQ(base::readFile(temp_.path() + "/data/small.bin").value_or(""), small);
  EXPECT_TRUE(std::filesystem::is_empty(uploadsDir()));
}

}  // namespace
}  // namespace storageagent
