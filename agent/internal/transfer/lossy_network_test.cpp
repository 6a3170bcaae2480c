// Uploads and downloads of 64 MiB through a bad network between this side and the reference
// agent: lost, delayed and reordered datagrams, a lossy handshake, and a link that goes dark for
// two seconds. Each must arrive byte-exact; QUIC's recovery, not a retry, carries them through.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/internal/transfer/download_stream.h"
#include "agent/internal/transfer/sender.h"
#include "agent/internal/transfer/test_agents.h"
#include "tests/support/lossy_relay.h"
#include "tools/storage-agent/test_client.h"

namespace transfer {
namespace {

using namespace std::chrono_literals;
using storageagent::testclient::manifestOf;
using storageagent::testclient::pattern;
using testsupport::NetworkConditions;

constexpr std::int64_t kChunk = 4 << 20;
constexpr std::size_t kFileSize = 64 << 20;
constexpr int kSenders = 4;

class LossyNetwork : public testagents::AgentFixture {
 protected:
  // The agent's port, for the relay to forward to.
  int agentPort() const { return std::stoi(agent->address().substr(agent->address().rfind(':') + 1)); }

  // Every chunk from kSenders threads, then completion; the first error's text or "". Even chunks
  // are held by the stream, odd ones copied into it: both must survive retransmission.
  static std::string uploadAll(ConnectUploadSession& session, const std::string& file) {
    const auto held = std::make_shared<const std::string>(file);
    const std::string& bytes = *held;
    const auto& chunks = *session.manifest.chunks;
    std::atomic<std::size_t> next = 0;
    std::vector<std::future<std::string>> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(std::async(std::launch::async, [&]() -> std::string {
        for (std::size_t i; (i = next++) < chunks.size();) {
          const Chunk& chunk = chunks[i];
          const auto data = std::as_bytes(std::span(bytes)).subspan(static_cast<std::size_t>(chunk.offset),
                                                                   static_cast<std::size_t>(chunk.length));
          const auto keeper = chunk.index % 2 == 0 ? std::shared_ptr<const void>(held) : nullptr;
          if (auto sent = session.SendChunk(chunk.index, data, keeper); !sent) return sent.error().message();
        }
        return "";
      }));
    }
    std::string error;
    for (auto& sender : senders) {
      if (auto failed = sender.get(); error.empty()) error = failed;
    }
    if (!error.empty()) return error;
    auto completed = session.Complete();
    return completed ? "" : completed.error().message();
  }

  static std::string downloadAll(ConnectDownloadSession& session, std::string& into) {
    for (const Chunk& chunk : *session.manifest.chunks) {
      auto read = session.ReadChunk(chunk.index);
      if (!read) return read.error().message();
      into.append(reinterpret_cast<const char*>(read->data()), read->size());
    }
    auto completed = session.Complete();
    return completed ? "" : completed.error().message();
  }
};

TEST_F(LossyNetwork, TransfersArriveWholeThroughLossDelayReorderingAndADarkLink) {
  const std::string file = pattern(kFileSize, 7);
  const Manifest manifest = manifestOf(file, "docs/big.bin", kChunk);
  const struct {
    const char* name;
    NetworkConditions conditions;
    bool darkForTwoSeconds = false;
  } cases[] = {
      {"2% loss", {.loss = 0.02}},
      {"30% loss during the handshake", {.loss = 0.30, .lossyDatagrams = 40}},
      {"50 ms delay each way", {.delay = 50ms}},
      {"reordering", {.reorder = 0.10}},
      {"a link that goes dark for two seconds", {}, true},
  };
  startAgent();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LossyRelay relay(agentPort(), c.conditions, static_cast<std::uint32_t>(++round));
    // A pool of this case's own: each case dials through its own relay.
    connectionPool lossyPool{ConnectionPoolOptions{.idleCloseDelay = 200ms, .streamLifetime = 5min}};
    const std::string path = "docs/big" + std::to_string(round) + ".bin";
    ConnectCredentials upload = assign("up-" + std::to_string(round), "upload", path, kChunk);
    upload.AgentDataPlaneAddress = relay.address();
    Manifest named = manifest;
    named.path = path;

    std::thread darkness;
    if (c.darkForTwoSeconds) {
      darkness = std::thread([&relay] {
        // Mid-upload: a tenth of the file's datagrams have gone through.
        while (relay.forwarded() < 5000) std::this_thread::sleep_for(1ms);
        relay.setDark(true);
        std::this_thread::sleep_for(2s);
        relay.setDark(false);
      });
    }
    auto dialed = DialConnectUpload(base::withTimeout(base::Context::background(), 60s), upload, named, lossyPool);
    ASSERT_TRUE(dialed) << dialed.error().message();
    EXPECT_EQ(uploadAll(*dialed->session, file), "");
    dialed->session->Close();
    if (darkness.joinable()) darkness.join();
    EXPECT_TRUE(stored(path) == file) << "the stored file differs";

    ConnectCredentials download = assign("down-" + std::to_string(round), "download", path, kChunk);
    download.AgentDataPlaneAddress = relay.address();
    auto reading = DialConnectDownload(base::withTimeout(base::Context::background(), 60s), download, lossyPool);
    ASSERT_TRUE(reading) << reading.error().message();
    std::string received;
    EXPECT_EQ(downloadAll(**reading, received), "");
    (*reading)->Close();
    EXPECT_TRUE(received == file) << "the downloaded bytes differ";
    if (c.conditions.loss > 0 || c.darkForTwoSeconds) {
      EXPECT_GT(relay.lost(), 0u) << "the network lost nothing";
    }
  }
}

}  // namespace
}  // namespace transfer
