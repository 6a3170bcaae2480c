// Many transfers at once through the bridge, to the reference agent on loopback: page-fed uploads,
// downloads and uploads of a picked file side by side, with and without the transfer queue, while
// the transfer list is read all along. Every file must arrive whole, the list must stay
// consistent, and the queue's limit must hold. The sanitizer builds run the same cases smaller.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "agent/internal/connectbridge/upload_test_support.h"
#include "tools/storage-agent/test_client.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using storageagent::testclient::manifestOf;
using storageagent::testclient::pattern;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// 4 MiB, which is four chunks per file, against 64 chunks in a build without these sanitizers.
constexpr std::size_t kLargeFile = 4 << 20;
#else
constexpr std::size_t kLargeFile = 64 << 20;
#endif
constexpr std::int64_t kLoadChunk = 1 << 20;

const std::set<std::string, std::less<>> kStates = {"idle",      "queued", "starting",  "transferring", "paused",
                                                    "retrying", "completed", "failed", "cancelled"};

class Load : public testing::AgentUploadTest {
 protected:
  // The queue settings go in first and are then loaded back, so the saved copy keeps them while
  // the download folder, the prompt and the disk space limit are replaced. This has to run before
  // a test bootstraps transfers, because it is what starts the bridge.
  void startLoad(bool queueing, std::int64_t limit) {
    settings_->queueing(queueing, limit);
    connectprefs::Preferences settings = settings_->Load().value();
    settings.downloadDirectory = downloads_.path();
    settings.askEveryTime = false;
    settings.lowDiskSpacePercent = 0;
    (void)settings_->Save(settings);
    start({}, 1ms,
          Options{.preferences = settings_,
                  .chooseFileDialog =
                      [this](const std::string&, const std::string&) {
                        // Stands in for the user's choice: whichever upload asks, the picked file
                        // is the answer, so a test must write that file before it starts one.
                        return base::Result<DialogChoice>(DialogChoice{source_, true});
                      },
                  .historyDelay = 1h});
  }

  // Fixes the chunk size to the one pageUpload builds its manifest with, so the two agree.
  std::string bootstrapAs(const std::string& id, const std::string& operation, const std::string& path) {
    return AgentUploadTest::bootstrapAs(id, operation, path, kLoadChunk);
  }

  // A page-fed upload with four chunk requests in flight; "" or what went wrong.
  std::string pageUpload(const std::string& id, const std::string& bytes) {
    const std::string token = bootstrapAs(id, "upload", "up/" + id);
    const transfer::Manifest manifest = manifestOf(bytes, "up/" + id, kLoadChunk);
    const auto opened = t().call("PUT", id, "/manifest", token, base::json::encode(manifest).value());
    if (opened.status != 200) return "manifest: " + opened.body;
    // Shared by the four senders. Each increment hands out a different index, so no chunk is sent
    // twice and a quick sender simply takes more of them.
    std::atomic<std::size_t> next = 0;
    std::vector<std::future<std::string>> senders;
    for (int s = 0; s < 4; ++s) {
      senders.push_back(std::async(std::launch::async, [&]() -> std::string {
        // The index is claimed before it is tested, so the counter ends past the chunk count, once
        // for each sender that runs out of work.
        for (std::size_t i; (i = next++) < manifest.chunks->size();) {
          const auto& c = (*manifest.chunks)[i];
          const auto answer = t().call("PUT", id, "/chunks/" + std::to_string(i), token,
                                       bytes.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)),
                                       {{"Content-Length", std::to_string(c.length)}});
          // Ends this sender alone; the others carry on with the remaining chunks.
          if (answer.status != 204) return "chunk: " + answer.body;
        }
        return "";
      }));
    }
    for (auto& sender : senders) {
      // Returning early is possible although the senders use locals by reference: a future from
      // std::async waits in its destructor, and the vector is destroyed before the counter,
      // manifest and token.
      if (auto failed = sender.get(); !failed.empty()) return failed;
    }
    // Sent after all four senders have returned without an error, so every chunk has been accepted
    // by then.
    const auto completed = t().call("POST", id, "/complete", token);
    return completed.status == 204 ? "" : "complete: " + completed.body;
  }

  // Starts a run task (a download, or an upload of the picked file). One file picker is shown at a
  // time, so an upload's start waits, as a page would, until the picker of the one before closed.
  void startRunOf(const std::string& id, const std::string& operation, const std::string& path) {
    const std::string token = bootstrapAs(id, operation, path);
    auto started = t().call("POST", id, operation == "download" ? "/start" : "/upload-start", token);
    // Retries while the answer is 409 and its body mentions the file picker, up to 2000 times with
    // 5 ms between, so about ten seconds. Another refusal ends the loop at once and fails the
    // check below.
    for (int i = 0; i < 2000 && started.status == 409 && started.body.find("file picker") != std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
      started = t().call("POST", id, "/upload-start", token);
    }
    EXPECT_EQ(started.status, 202) << id << " " << started.body;
  }

  // Reads the list until every named transfer has finished, checking it each time; the most
  // transfers seen moving bytes at once.
  std::size_t watchUntilFinished(const std::set<std::string>& ids) {
    std::size_t mostTransferring = 0;
    // At 5 ms a round, the limit allows at least 300 seconds before the test gives up.
    for (int round = 0; round < 60000; ++round) {
      const auto rows = t().bridge->ListTransfers();
      std::set<std::string> seen;
      std::size_t finished = 0, transferring = 0;
      for (const auto& row : rows) {
        EXPECT_TRUE(seen.insert(row.transferId).second) << row.transferId << " listed twice";
        EXPECT_TRUE(kStates.contains(row.state)) << row.state;
        // A row whose total is zero has nothing to compare its progress with.
        if (row.totalBytes > 0) {
          EXPECT_LE(row.transferredBytes, row.totalBytes) << row.transferId;
        }
        // Counts the named transfers alone, while the count of moving ones below takes in all
        // rows, page-fed uploads included.
        if (ids.contains(row.transferId) && isFinishedState(row.state)) ++finished;
        if (row.state == kStateTransferring) ++transferring;
      }
      // The peak is sampled once a round, so a shorter burst between two reads can go unseen.
      mostTransferring = std::max(mostTransferring, transferring);
      if (finished == ids.size()) return mostTransferring;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the transfers did not finish";
    return mostTransferring;
  }

  void expectCompleted(const std::set<std::string>& ids) {
    for (const auto& row : t().bridge->ListTransfers()) {
      if (ids.contains(row.transferId)) {
        // The row's error text goes into the message, so a failed transfer tells its reason in the
        // test output.
        EXPECT_EQ(row.state, kStateCompleted) << row.transferId << ": " << row.error;
      }
    }
  }

  std::shared_ptr<testing::MemoryPreferences> settings_ = std::make_shared<testing::MemoryPreferences>();
  testsupport::TempDir downloads_;
  testsupport::TempDir picked_;
  // Built from picked_, which must therefore be declared before it.
  std::string source_ = picked_.path() + "/picked.bin";
};

TEST_F(Load, TwentyMixedTransfersAtOnceAllArriveWhole) {
  // Queueing is off, so the limit of 3 is not meant to hold anything back: 7 downloads, 6 picked
  // uploads and 7 page-fed uploads run side by side.
  startLoad(false, 3);
  const std::string bytes = pattern(kLargeFile, 11);
  std::ofstream(source_, std::ios::binary) << bytes;
  std::set<std::string> runs;
  for (int i = 0; i < 7; ++i) {
    storeAtAgent("down/" + std::to_string(i), bytes);
    // The download is later read back under the last part of its path, so "down/3" is expected as
    // "3" in the download folder.
    startRunOf("d-" + std::to_string(i), "download", "down/" + std::to_string(i));
    runs.insert("d-" + std::to_string(i));
  }
  for (int i = 0; i < 6; ++i) {
    startRunOf("c-" + std::to_string(i), "upload", "chosen/" + std::to_string(i));
    runs.insert("c-" + std::to_string(i));
  }
  std::vector<std::future<std::string>> pages;
  for (int i = 0; i < 7; ++i) {
    // i is captured by value because the loop changes it while the tasks run; the bytes are shared
    // by reference and outlive the futures.
    pages.push_back(std::async(std::launch::async, [&, i] { return pageUpload("p-" + std::to_string(i), bytes); }));
  }
  watchUntilFinished(runs);
  // The watch above covers the bridge's own runs, so the page-fed uploads are waited for here,
  // before their stored bytes are compared.
  for (auto& page : pages) EXPECT_EQ(page.get(), "");
  expectCompleted(runs);

  for (int i = 0; i < 7; ++i) {
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, up to 64 MiB each, on
    // a mismatch.
    EXPECT_TRUE(stored("up/p-" + std::to_string(i)) == bytes) << "page-fed upload " << i;
    EXPECT_TRUE(base::readFile(downloads_.path() + "/" + std::to_string(i)).value_or("") == bytes) << "download " << i;
  }
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(stored("chosen/" + std::to_string(i)) == bytes) << "picked upload " << i;
}

TEST_F(Load, TwoHundredQueuedTransfersMoveThreeAtATime) {
  startLoad(true, 3);
  // One and a half chunks, 1,572,864 bytes, so each file has a full chunk and a shorter last one.
  const std::string bytes = pattern(3 * kLoadChunk / 2, 12);
  std::ofstream(source_, std::ios::binary) << bytes;
  std::set<std::string> runs;
  for (int i = 0; i < 100; ++i) {
    storeAtAgent("down/q" + std::to_string(i), bytes);
    // Downloads and picked uploads are started in turn, so both kinds compete for the same three
    // slots.
    startRunOf("d-" + std::to_string(i), "download", "down/q" + std::to_string(i));
    startRunOf("c-" + std::to_string(i), "upload", "chosen/q" + std::to_string(i));
    runs.insert({"d-" + std::to_string(i), "c-" + std::to_string(i)});
  }
  // Samples taken while all 200 runs drain must not show more than three moving at once.
  EXPECT_LE(watchUntilFinished(runs), 3u);
  expectCompleted(runs);
  int wrong = 0;
  for (int i = 0; i < 100; ++i) {
    // A file that cannot be read becomes an empty string and counts as wrong, since the expected
    // bytes are not empty. Adding up mismatches gives one number instead of up to 200 failures.
    wrong += base::readFile(downloads_.path() + "/q" + std::to_string(i)).value_or("") != bytes;
    wrong += stored("chosen/q" + std::to_string(i)) != bytes;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace connectbridge
