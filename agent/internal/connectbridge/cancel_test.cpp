// Cancelling a transfer whose agent has stopped answering: the call returns at once, whatever the
// transfer's kind, and the stream winds down behind it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/internal/connectbridge/upload_test_support.h"
#include "tools/storage-agent/test_client.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using storageagent::testclient::manifestOf;
using storageagent::testclient::pattern;
using testing::Answer;
using testing::eventually;

constexpr std::int64_t kChunk = testing::kUploadChunkSize;
// Downloads take no chunk smaller than this.
constexpr std::int64_t kRunChunk = 64 << 10;
// Far more than any cancel needs, far less than a stalled agent would take to answer (never).
constexpr auto kPromptly = 1s;

class CancelWhileStalled : public testing::AgentUploadTest {
 protected:
  void SetUp() override {
    AgentUploadTest::SetUp();
    source_ = files_.path() + "/picked.bin";
    std::ofstream(source_, std::ios::binary) << pattern(40 * kRunChunk, 3);
    auto settings = connectprefs::Default();
    settings.downloadDirectory = files_.path();
    settings.askEveryTime = false;
    settings.lowDiskSpacePercent = 0;
    (void)preferences_->Save(settings);
    // The agent acknowledges or sends one chunk of each stream, then nothing more.
    start({.stallAfterChunks = 1}, 1ms,
          Options{.preferences = preferences_,
                  .chooseFileDialog =
                      [this](const std::string&, const std::string&) {
                        return base::Result<DialogChoice>(DialogChoice{source_, true});
                      },
                  .historyDelay = 1h,
                  .onTransition =
                      [this](const TransferTransition& change) {
                        std::lock_guard lock(heardMu_);
                        heard_.push_back(change.transferId + ": " + change.from + " -> " + change.to);
                      }});
  }

  std::vector<std::string> heard() {
    std::lock_guard lock(heardMu_);
    return heard_;
  }

  // Cancels and returns how long the call took; the transfer must show "cancelled" by then.
  std::chrono::steady_clock::duration cancel(const std::string& id) {
    const auto began = std::chrono::steady_clock::now();
    const base::Status cancelled = t().bridge->CancelTransfer(id);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(t().status(id).state, kStateCancelled);
    return took;
  }

  // Page-fed chunk requests, each of which may be stuck waiting for its acknowledgement.
  std::vector<std::future<Answer>> sendChunks(const std::string& id, const std::string& route,
                                              const std::string& token, const std::string& bytes, int count) {
    std::vector<std::future<Answer>> requests;
    for (int i = 0; i < count; ++i) {
      requests.push_back(std::async(std::launch::async, [=, this] {
        const std::string body = bytes.substr(static_cast<std::size_t>(i) * kChunk, kChunk);
        return t().call("PUT", id, route + std::to_string(i), token, body,
                        {{"Content-Length", std::to_string(body.size())}});
      }));
    }
    return requests;
  }

  std::shared_ptr<testing::MemoryPreferences> preferences_ = std::make_shared<testing::MemoryPreferences>();
  testsupport::TempDir files_;
  std::string source_;
  std::mutex heardMu_;
  std::vector<std::string> heard_;
};

TEST_F(CancelWhileStalled, APageFedUpload) {
  const std::string token = bootstrapAs("u-1", "upload", "docs/u.bin");
  const std::string bytes = pattern(8 * kChunk, 1);
  ASSERT_EQ(t().call("PUT", "u-1", "/manifest", token, base::json::encode(manifestOf(bytes, "u", kChunk)).value())
                .status,
            200);
  auto chunks = sendChunks("u-1", "/chunks/", token, bytes, 4);
  const auto stream = t().session("u-1")->upload;
  ASSERT_TRUE(eventually([&] { return stream->usage().pending >= 3; }));

  EXPECT_LT(cancel("u-1"), kPromptly);
  for (auto& chunk : chunks) {
    const Answer answer = chunk.get();
    EXPECT_TRUE(answer.status == 204 || answer.status == 410) << answer.status << " " << answer.body;
  }
  EXPECT_TRUE(stream->usage().failed);
}

TEST_F(CancelWhileStalled, AFolderUpload) {
  const std::string token = bootstrap("f-1", "Photos", true, 1, 8 * kChunk);
  const std::string bytes = pattern(8 * kChunk, 2);
  const std::string fileManifest = R"({"path":"Photos/a.bin","manifest":)" +
                                   base::json::encode(manifestOf(bytes, "a.bin", kChunk)).value() + "}";
  const Answer opened = t().call("PUT", "f-1", "/files/manifest", token, fileManifest);
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto chunks = sendChunks("f-1", "/files/1/chunks/", token, bytes, 4);
  ASSERT_TRUE(eventually([&] {
    auto session = t().session("f-1");
    std::lock_guard lock(session->mu);
    return session->files && !session->files->empty() &&
           session->files->begin()->second.upload->usage().pending >= 3;
  }));

  EXPECT_LT(cancel("f-1"), kPromptly);
  for (auto& chunk : chunks) {
    const Answer answer = chunk.get();
    EXPECT_TRUE(answer.status == 204 || answer.status == 410) << answer.status << " " << answer.body;
  }
}

// The bridge's own run tasks: an upload of a picked file and a download to disk.
TEST_F(CancelWhileStalled, RunTasks) {
  storeAtAgent("docs/d.bin", pattern(40 * kRunChunk, 4));
  for (const auto& [id, operation, start] :
       {std::tuple{"c-1", "upload", "/upload-start"}, std::tuple{"d-1", "download", "/start"}}) {
    SCOPED_TRACE(id);
    const std::string token = bootstrapAs(id, operation, std::string("docs/") + (id[0] == 'c' ? "c.bin" : "d.bin"), kRunChunk);
    ASSERT_EQ(t().call("POST", id, start, token).status, 202);
    // Moving, with one chunk through and the rest held up by the agent.
    ASSERT_TRUE(eventually([&] {
      const transferStatus status = t().status(id);
      return status.state == kStateTransferring && status.transferredBytes >= kRunChunk;
    })) << base::json::encode(t().status(id)).value();
    std::this_thread::sleep_for(50ms);

    EXPECT_LT(cancel(id), kPromptly);
    // The run ends by itself: its stream is given back and the status stays cancelled.
    EXPECT_TRUE(eventually([&] {
      auto session = t().session(id);
      std::lock_guard lock(session->mu);
      return !session->upload && !session->download;
    }));
    EXPECT_EQ(t().status(id).state, kStateCancelled);
  }
  // The observer heard each run's way from the start to the cancel.
  for (const std::string id : {"c-1", "d-1"}) {
    std::vector<std::string> steps;
    for (const auto& line : heard()) {
      if (line.starts_with(id + ":")) steps.push_back(line.substr(id.size() + 2));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"idle -> starting", "starting -> transferring",
                                               "transferring -> cancelled"}))
        << id;
  }
  // Nothing of the cancelled download is left beside the picked file.
  EXPECT_TRUE(eventually([&] {
    return std::distance(std::filesystem::directory_iterator(files_.path()), std::filesystem::directory_iterator{}) == 1;
  }));
}

}  // namespace
}  // namespace connectbridge
