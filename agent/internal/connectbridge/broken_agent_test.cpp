// Downloads from agents that break the protocol, driven by the bridge's run loop: each ends its
// attempt with its own error, and the loop tries again only where the error says a later attempt
// could do better.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/internal/connectbridge/bridge_test_support.h"
#include "agent/internal/transfer/quic_protocol.h"
#include "agent/internal/transfer/test_agents.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/session_payload.h"
#include "tools/storage-agent/test_client.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using storageagent::testclient::manifestOf;
using storageagent::testclient::pattern;
using transfer::chunkFrame;
using transfer::QuicStreamIO;

constexpr std::int64_t kChunk = 65536;  // the smallest chunks an agent may send
// Three full chunks, 196608 bytes, which is the manifest length quoted by the error for the
// manifest that does not add up.
const std::string kFile = pattern(3 * kChunk, 5);

// The frame announces the manifest's length and digest whatever bytes are passed, so altered bytes
// travel under the digest of the good ones. The result of the write is dropped because the bridge
// may already have ended the attempt.
void sendChunk(QuicStreamIO& io, const transfer::Chunk& chunk, std::string_view bytes, std::int64_t index) {
  (void)transfer::writeFrameWithData(
      io, chunkFrame{.kind = "chunk", .index = index, .length = chunk.length, .sha256 = chunk.sha256.hex()},
      std::as_bytes(std::span(bytes)));
}
// The view points into kFile, which lives as long as the program, so a behaviour may hold it
// freely.
std::string_view bytesOf(const transfer::Chunk& chunk) {
  return std::string_view(kFile).substr(static_cast<std::size_t>(chunk.offset), static_cast<std::size_t>(chunk.length));
}

TEST(BrokenAgent, EachBreakEndsTheAttemptAndIsRetriedOnlyWhenItDeservesIt) {
  using Behaviour = std::function<void(QuicStreamIO&, const transfer::Manifest&)>;
  const transfer::Manifest good = manifestOf(kFile, "docs/a.bin", kChunk);
  transfer::Manifest doesNotAddUp = good;
  // The chunks still cover 196608 bytes while the manifest now claims 196609.
  doesNotAddUp.size += 1;
  // 196608 bytes in chunks of 1024 make 192 chunks that agree with the file size, so the chunk
  // size is the one thing left to refuse.
  const transfer::Manifest tinyChunks = manifestOf(kFile, "docs/a.bin", 1024);
  const struct {
    const char* name;
    transfer::Manifest manifest;
    Behaviour behaviour;
    const char* errorPart;  // within the final error
    bool retried;           // by the run loop
    int streams;            // that the agent saw: the dial itself tries up to 20 times
  } cases[] = {
      {"corrupted chunk bytes", good,
       [](QuicStreamIO& io, const transfer::Manifest& m) {
         // The bytes are copied because kFile is const. Flipping one bit keeps the length right,
         // so the digest alone can give the damage away.
         std::string corrupted(bytesOf(m.chunks->at(0)));
         corrupted[7] ^= 1;
         sendChunk(io, m.chunks->at(0), corrupted, 0);
       },
       "failed verification", true, 2},
      {"a chunk out of order", good,
       [](QuicStreamIO& io, const transfer::Manifest& m) { sendChunk(io, m.chunks->at(1), bytesOf(m.chunks->at(1)), 1); },
       "agent sent chunk 1, expected 0", false, 1},
      {"a frame of hostile length", good,
       [](QuicStreamIO& io, const transfer::Manifest&) {
         // The four bytes read as a big-endian length of 2147483647, and no body follows: the
         // bridge has to refuse on the length itself.
         const std::string header = "\x7f\xff\xff\xff";
         (void)io.write(std::as_bytes(std::span(header)));
       },
       "protocol frame length 2147483647 is invalid", false, 1},
      // Refused on the first dial: the same agent would send the same manifest again.
      {"a manifest that does not add up", doesNotAddUp, [](QuicStreamIO&, const transfer::Manifest&) {},
       "agent sent a download manifest that does not add up: manifest length 196608 does not match file size 196609",
       false, 1},
      {"chunks of 1 KiB", tinyChunks, [](QuicStreamIO&, const transfer::Manifest&) {},
       "every chunk but the last must hold at least 65536 bytes", false, 1},
      // Holds the stream open and sends nothing: the attempt ends at the idle limit and is retried.
      {"an agent that goes quiet", good,
       [](QuicStreamIO&, const transfer::Manifest&) { std::this_thread::sleep_for(1s); },
       "transferring block 0 failed: the agent sent nothing for 0.2 seconds", true, 2},
      {"the stream ends mid-file", good,
       [](QuicStreamIO& io, const transfer::Manifest& m) { sendChunk(io, m.chunks->at(0), bytesOf(m.chunks->at(0)), 0); },
       "EOF", true, 2},
  };

  // Declared before the bridge, so the directories outlive it.
  testsupport::TempDir pki, data, downloads;
  ASSERT_TRUE(testpki::writeTestPKI(pki.path()));
  auto settings = std::make_shared<testing::MemoryPreferences>();
  connectprefs::Preferences chosen;
  chosen.downloadDirectory = downloads.path();
  chosen.askEveryTime = false;
  chosen.lowDiskSpacePercent = 0;
  chosen.retryEnabled = true;
  // Counts attempts in all, not extra ones: a retried case ends with two streams at the agent and
  // attempt 2.
  chosen.retryAttempts = 2;
  chosen.retryIntervalSeconds = 0;  // the memory store takes it as it is: no wait between attempts
  ASSERT_TRUE(settings->Save(chosen));
  // The idle limit of 200 ms lies well below the one second the quiet agent sleeps. The history
  // delay of an hour keeps a finished session where the poll below can find it; for an unknown id,
  // t.status answers a default status.
  testing::TestBridge t(
      Options{.preferences = settings, .dialRetryPause = 1ms, .historyDelay = 1h, .downloadIdleLimit = 200ms});

  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the script counts while the test thread reads, and declared before the agent
    // because the script holds it by reference.
    std::atomic<int> streams = 0;
    transfer::testagents::ScriptedAgent scripted(pki.path(), [&](QuicStreamIO& io) {
      ++streams;
      transfer::transferHello hello;
      // The stream is counted before this exchange, so a dial that fails here still shows in the
      // total.
      if (!transfer::readFrame(io, hello) ||
          !transfer::writeFrame(io, transfer::transferAccept{.accepted = true, .manifest = c.manifest})) {
        return;
      }
      // Closing the write side afterwards is what the bridge meets as EOF when the script stops
      // after one chunk. Reading to the end then keeps the script on the stream until the bridge
      // is done with it.
      c.behaviour(io, c.manifest);
      (void)io.stream().closeWrite();
      (void)transfer::testagents::readRawFramesToEnd(io);
    });
    // One bridge serves all the cases, so each needs an id of its own.
    const std::string id = "broken-" + std::to_string(++round);
    auto payload = storageagent::assign({.dataDir = data.path(),
                                         .pkiDir = pki.path(),
                                         .address = scripted.address(),
                                         .transferId = id,
                                         .operation = "download",
                                         .path = "docs/a.bin",
                                         .chunkSizeBytes = kChunk},
                                        std::chrono::system_clock::now());
    ASSERT_TRUE(payload);
    ASSERT_EQ(t.serve("POST", "/v1/transfers/" + id + "/session", base::json::encode(*payload).value()).status, 204);
    ASSERT_EQ(t.call("POST", id, "/start", payload->token).status, 202);

    transferStatus status;
    // Waits at most 2000 times 5 ms, about ten seconds; a transfer that hangs then fails the state
    // check below.
    for (int i = 0; i < 2000 && !isFinishedState((status = t.status(id)).state); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(status.state, kStateFailed);
    EXPECT_NE(status.error.find(c.errorPart), std::string::npos) << status.error;
    EXPECT_EQ(streams.load(), c.streams) << status.error;
    // The attempt number stays 0 when the loop does not try again.
    EXPECT_EQ(status.attempt, c.retried ? 2 : 0) << status.error;
  }
}

}  // namespace
}  // namespace connectbridge
