/*
 * Runs writeDownloadToDisk in real temporary folders and checks the files it leaves, the error it
 * returns and the order in which it calls its hooks. A manifest cuts one fixed text into chunks,
 * and a Feed built on it serves those chunks and logs reads, bandwidth waits and progress. Tests
 * arrange failures in the Feed or replace single hooks before the call, then compare the logs with
 * the manifest. The Feed must outlive the hooks it gives out, because they point back into it.
 */
#include "agent/internal/connectbridge/download_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/connectbridge/rate_limiter.h"
#include "tests/support/process.h"

namespace connectbridge {
namespace {

namespace fs = std::filesystem;

// These 44 bytes fix the numbers expected below: chunks of 16 give lengths 16, 16 and 12.
constexpr std::string_view kContent = "The quick brown fox jumps over the lazy dog.";

// A manifest over kContent cut into chunks of `size`, listed in the order of `order` (file order
// when empty).
transfer::Manifest manifestOf(std::int64_t size, std::vector<std::size_t> order = {}) {
  // Chunks are first cut in file order; a size of 10 gives offsets 0, 10, 20, 30 and 40, the last
  // one 4 bytes long. The size must be above zero or the loop would not end.
  std::vector<transfer::Chunk> chunks;
  for (std::int64_t offset = 0; offset < std::ssize(kContent); offset += size) {
    chunks.push_back({.offset = offset, .length = std::min<std::int64_t>(size, std::ssize(kContent) - offset)});
  }
  if (!order.empty()) {
    std::vector<transfer::Chunk> reordered;
    // Each entry of the order must be below the number of chunks, since nothing checks it here.
    for (std::size_t i : order) reordered.push_back(chunks[i]);
    chunks = std::move(reordered);
  }
  // Indexes are given after the reordering, so an index is a place in the list and not in the
  // file. With the order 3, 0, 4, 2, 1 and size 10, index 0 is the chunk at offset 30.
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i].index = static_cast<std::int64_t>(i);
  return {.path = "fox.txt", .size = std::ssize(kContent), .chunks = std::move(chunks)};
}

// Hands out each chunk's bytes straight from kContent and records what the writer did.
struct Feed {
  explicit Feed(transfer::Manifest manifest) : manifest(std::move(manifest)) {}

  // The hooks capture this Feed by pointer, so it must stay where it is while they are in use. Set
  // the failure fields and the manifest before the download runs.
  DownloadHooks hooks() {
    return {
        .readChunk = [this](std::int64_t index) -> base::Result<std::span<const std::byte>> {
          // The index is logged before the failure check, so a read that fails still appears in
          // the log.
          read.push_back(index);
          if (failReadAt == index) return base::fail(readError);
          const transfer::Chunk& chunk = (*manifest.chunks)[static_cast<std::size_t>(index)];
          const auto bytes = std::as_bytes(std::span(kContent)).subspan(static_cast<std::size_t>(chunk.offset));
          // A short chunk lacks its last byte, so a listed length of 16 arrives as 15.
          return bytes.first(static_cast<std::size_t>(chunk.length) - (shortChunkAt == index ? 1 : 0));
        },
        .complete = [this] {
          ++completed;
          return base::Status();
        },
        .waitForBandwidth = [this](std::int64_t bytes, const base::Signal&) {
          // Bandwidth is always granted here; the test of a paused limiter replaces this hook.
          waited.push_back(bytes);
          return true;
        },
        .progress = [this](const DownloadProgress& p) { written.push_back(p.writtenBytes); },
        .stop = stop,
    };
  }

  transfer::Manifest manifest;
  // Closing this signal also has to reach the copy in hooks already handed out, which the paused
  // limiter test relies on.
  base::Signal stop;
  std::optional<std::int64_t> failReadAt;
  std::optional<std::int64_t> shortChunkAt;
  // The kind matters as much as the text: it marks the failure as one that is not permanent.
  base::Error readError = base::Error("read chunk 1: connection reset").withKind(base::Kind::ConnectionReset);
  std::vector<std::int64_t> read, waited, written;
  int completed = 0;
};

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Only the permission bits are kept, without the file type, so the result compares directly with
  // values such as 0600.
  return info.st_mode & 0777;
}

TEST(WriteDownloadToDisk, ACompletedDownloadLeavesOnlyTheWholeFile) {
  struct Case {
    std::string_view name;
    transfer::Manifest manifest;
    std::optional<std::string> existingDestination, stalePartial;
  };
  // Both leftover files are longer than the 44 bytes of content, so a writer that failed to
  // truncate or replace them would leave a visible tail.
  const Case cases[] = {
      {"FileOrder", manifestOf(16), std::nullopt, std::nullopt},
      {"OffsetsOutOfListOrder", manifestOf(10, {3, 0, 4, 2, 1}), std::nullopt, std::nullopt},
      {"ReplacesALongerFile", manifestOf(44), std::string(200, 'x'), std::nullopt},
      {"OverwritesAStalePartialFile", manifestOf(7), std::nullopt, std::string(100, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string destination = dir.path() + "/fox.txt";
    if (c.existingDestination) {
      ASSERT_TRUE(base::writeFileAtomic(destination, *c.existingDestination, 0644));
    }
    if (c.stalePartial) {
      // The suffix must match the name the writer gives its unfinished file, or this case would
      // not meet the stale file at all.
      ASSERT_TRUE(base::writeFileAtomic(destination + ".tamlopart", *c.stalePartial, 0644));
    }
    Feed feed(c.manifest);

    auto written = writeDownloadToDisk(destination, feed.manifest, feed.hooks());

    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(written->handshake);
    EXPECT_EQ(feed.completed, 1);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"fox.txt"});
    EXPECT_EQ(base::readFile(destination).value(), kContent);
    // The mode is 0600 even where the old file had 0644, so the new file does not inherit the
    // permissions of the one it replaces.
    EXPECT_EQ(modeOf(destination), 0600u);
    std::vector<std::int64_t> indexes, lengths, runningTotals;
    std::int64_t total = 0;
    for (const transfer::Chunk& chunk : *feed.manifest.chunks) {
      indexes.push_back(chunk.index);
      lengths.push_back(chunk.length);
      // The total is raised before it is stored. For the reordered case the list is 10, 20, 24,
      // 34, 44.
      runningTotals.push_back(total += chunk.length);
    }
    EXPECT_EQ(feed.read, indexes);
    EXPECT_EQ(feed.waited, lengths);
    EXPECT_EQ(feed.written, runningTotals);
  }
}

TEST(WriteDownloadToDisk, AnEmptyFileIsCreatedAndCompleted) {
  testsupport::TempDir dir;
  // The chunk list is present but empty, which is different from a manifest without a list.
  Feed feed(transfer::Manifest{.path = "empty", .size = 0, .chunks = std::vector<transfer::Chunk>()});
  ASSERT_TRUE(writeDownloadToDisk(dir.path() + "/empty", feed.manifest, feed.hooks()));
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"empty"});
  EXPECT_EQ(base::readFile(dir.path() + "/empty").value(), "");
  EXPECT_EQ(feed.completed, 1);
}

TEST(WriteDownloadToDisk, AFailedHandshakeDoesNotUndoTheFile) {
  testsupport::TempDir dir;
  Feed feed(manifestOf(16));
  DownloadHooks hooks = feed.hooks();
  // The handshake runs once the file is in place, so its failure is reported inside a successful
  // result and not as the error of the download.
  hooks.complete = [] { return base::Status(base::fail("unexpected frame \"chunk\" while completing download")); };
  auto written = writeDownloadToDisk(dir.path() + "/fox.txt", feed.manifest, hooks);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->handshake);
  EXPECT_EQ(base::readFile(dir.path() + "/fox.txt").value(), kContent);
}

TEST(WriteDownloadToDisk, AFailedAttemptLeavesNoPartialFileAndTheOldDestination) {
  struct Case {
    std::string_view name;
    std::function<void(Feed&)> arrange;
    std::string_view messageStart;
    // Tells whether the error must be of the Permanent kind. A failed read and a stop must not be.
    bool permanent = true;
  };
  const Case cases[] = {
      {"ReadFails", [](Feed& f) { f.failReadAt = 1; }, "transferring block 1 failed: read chunk 1: connection reset",
       false},
      {"ChunkOfTheWrongSize", [](Feed& f) { f.shortChunkAt = 1; },
       "transferring block 1 failed: the agent sent 15 bytes, the manifest lists 16"},
      {"NegativeOffset", [](Feed& f) { (*f.manifest.chunks)[1].offset = -16; }, "writing to disk failed: write "},
      {"StoppedBeforeTheFirstChunk", [](Feed& f) { f.stop.close(); }, "context canceled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string destination = dir.path() + "/fox.txt";
    // The old file has its own text and mode, so the checks below would notice if the attempt had
    // touched either.
    ASSERT_TRUE(base::writeFileAtomic(destination, "the old file", 0644));
    Feed feed(manifestOf(16));
    // The failure is arranged before hooks() is called, so a stop closed here is already closed
    // when the writer starts.
    c.arrange(feed);

    auto written = writeDownloadToDisk(destination, feed.manifest, feed.hooks());

    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with(c.messageStart)) << written.error().message();
    EXPECT_EQ(written.error().is(base::Kind::Permanent), c.permanent);
    EXPECT_EQ(feed.completed, 0);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"fox.txt"});
    EXPECT_EQ(base::readFile(destination).value(), "the old file");
    EXPECT_EQ(modeOf(destination), 0644u);
  }
}

TEST(WriteDownloadToDisk, TheRetryDecisionSeesTheReadErrorsKind) {
  testsupport::TempDir dir;
  Feed feed(manifestOf(16));
  feed.failReadAt = 2;
  auto written = writeDownloadToDisk(dir.path() + "/fox.txt", feed.manifest, feed.hooks());
  ASSERT_FALSE(written);
  // The writer puts its own text before the read error, yet the kind must survive that wrapping.
  EXPECT_TRUE(written.error().is(base::Kind::ConnectionReset));
  // Chunks 0 and 1 were written before the read of chunk 2 failed, which gives totals of 16 and
  // 32.
  EXPECT_EQ(feed.written, (std::vector<std::int64_t>{16, 32}));
}

TEST(WriteDownloadToDisk, FileSystemFailuresAreFinalAndLeaveNothing) {
  struct Case {
    std::string_view name;
    std::string destination;  // below the test's folder
    std::string_view messageStart;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"MissingFolder", "/missing/fox.txt", "could not create the file: open ", {}},
      {"FolderInTheWay", "/taken", "could not rename the completed file: rename ", {"taken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // The folder exists in both cases; in the second it has the destination's name, and a file
    // cannot be renamed over a directory.
    fs::create_directory(dir.path() + "/taken");
    Feed feed(manifestOf(16));
    auto written = writeDownloadToDisk(dir.path() + c.destination, feed.manifest, feed.hooks());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with(c.messageStart)) << written.error().message();
    EXPECT_TRUE(written.error().is(base::Kind::Permanent));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"taken"});
    // An empty folder shows that the file was not moved into it when the rename failed.
    EXPECT_TRUE(fs::is_empty(dir.path() + "/taken"));
  }
}

TEST(WriteDownloadToDisk, StoppingWhileHeldByAPausedLimiterEndsAtOnce) {
  testsupport::TempDir dir;
  const std::string destination = dir.path() + "/fox.txt";
  Feed feed(manifestOf(16));
  byteRateLimiter limiter;
  DownloadHooks hooks = feed.hooks();
  hooks.waitForBandwidth = [&](std::int64_t bytes, const base::Signal& stop) {
    // The second read is chunk 1, so the first chunk passes and the limiter holds the writer
    // between reading and writing the second.
    if (feed.read.size() == 2) limiter.setPaused(true);
    return limiter.wait(bytes, stop);
  };
  // Lets the stopper leave its loop if the writer returns without ever being held; otherwise the
  // join below would wait forever.
  std::atomic<bool> returned = false;
  std::thread stopper([&] {
    while (limiter.heldCallers() != 1 && !returned) std::this_thread::yield();
    feed.stop.close();
  });

  auto written = writeDownloadToDisk(destination, feed.manifest, hooks);
  returned = true;
  // The thread is joined before the first assertion, because an early return with a joinable
  // thread would end the process.
  stopper.join();

  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(base::Kind::Cancelled));
  EXPECT_EQ(feed.read, (std::vector<std::int64_t>{0, 1}));
  // Chunk 1 was read but never written, so progress stops at 16.
  EXPECT_EQ(feed.written, std::vector<std::int64_t>{16});
  EXPECT_EQ(feed.completed, 0);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace connectbridge
