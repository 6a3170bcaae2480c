#include "tools/storage-agent/write_behind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"
#include "tools/storage-agent/test_client.h"

namespace storageagent {
namespace {

using testclient::bytesOf;
using testclient::manifestOf;
using testclient::pattern;

// Chunks of this size are written on another thread; smaller ones in line.
constexpr std::int64_t kLarge = static_cast<std::int64_t>(base::kDirectWriteMinimum);

void fill(WriteBehind& writer, const transfer::Chunk& chunk, std::string_view file) {
  const auto bytes = bytesOf(file, chunk);
  std::memcpy(writer.buffer(bytes.size()).data(), bytes.data(), bytes.size());
}

struct Outcome {
  std::int64_t index;
  bool stored;
  bool held;  // when `then` ran
  std::string error;
};

// Stores every chunk of the file through a writer and notes, for each, what `then` was told and
// whether the chunk was held by then.
std::vector<Outcome> storeAll(const std::shared_ptr<PartialUpload>& partial, const transfer::Manifest& manifest,
                              std::string_view file) {
  std::mutex mu;
  std::vector<Outcome> outcomes;
  {
    WriteBehind writer(partial);
    for (const auto& chunk : *manifest.chunks) {
      fill(writer, chunk, file);
      writer.store(chunk, true, [&, index = chunk.index](base::Status stored) {
        const auto missing = partial->missingIndexes(manifest);
        const bool held = std::find(missing.begin(), missing.end(), index) == missing.end();
        std::lock_guard lock(mu);
        outcomes.push_back({index, stored.has_value(), held, stored ? "" : stored.error().message()});
      });
    }
  }  // the writer waits for the last write
  return outcomes;
}

// Each chunk is held before what follows its write learns of it, and those follow in order.
TEST(WriteBehindTest, WhatFollowsAWriteRunsInOrderOnceTheChunkIsHeld) {
  for (const std::int64_t chunkSize : {std::int64_t{1024}, kLarge}) {
    SCOPED_TRACE(chunkSize);
    testsupport::TempDir temp;
    const std::string file = pattern(3 * chunkSize + 100, 5);
    const auto manifest = manifestOf(file, "big.bin", chunkSize);
    auto partial = std::make_shared<PartialUpload>(temp.path() + "/up/big.part", temp.path() + "/up/big.chunks");
    const auto outcomes = storeAll(partial, manifest, file);
    ASSERT_EQ(outcomes.size(), manifest.chunks->size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].index, static_cast<std::int64_t>(i));
      EXPECT_TRUE(outcomes[i].stored) << outcomes[i].error;
      EXPECT_TRUE(outcomes[i].held);
    }
    ASSERT_TRUE(partial->complete(manifest, temp.path() + "/big.bin").has_value());
    EXPECT_EQ(base::readFile(temp.path() + "/big.bin").value_or(""), file);
  }
}

TEST(WriteBehindTest, AFailedWriteIsReportedForItsOwnChunkWhichIsNotHeld) {
  for (const std::int64_t chunkSize : {std::int64_t{1024}, kLarge}) {
    SCOPED_TRACE(chunkSize);
    testsupport::TempDir temp;
    ASSERT_TRUE(base::writeFileAtomic(temp.path() + "/blocker", "", 0600).has_value());
    const std::string file = pattern(2 * chunkSize, 6);
    const auto manifest = manifestOf(file, "f.bin", chunkSize);
    // The partial file's folder cannot be made: a file stands where it would be.
    auto partial = std::make_shared<PartialUpload>(temp.path() + "/blocker/f.part", temp.path() + "/blocker/f.chunks");
    for (const auto& outcome : storeAll(partial, manifest, file)) {
      EXPECT_FALSE(outcome.stored);
      EXPECT_FALSE(outcome.held);
      EXPECT_NE(outcome.error.find("blocker"), std::string::npos) << outcome.error;
    }
    EXPECT_EQ(partial->missingIndexes(manifest), (std::vector<std::int64_t>{0, 1}));
  }
}

}  // namespace
}  // namespace storageagent
