/*
 * Checks the client side of a chunked download, from the dial to the close. A caller dials, reads
 * the manifest's chunks by index, then completes and closes; downloadAll walks that path and
 * reduces it to bytes and one error string. The first tests run against an agent serving files
 * from its data directory, the next against scripted agents whose frames are fixed and whose
 * received replies are compared exactly. Where a test holds a second stream on the pooled
 * connection, the reference count shows whether the session gave its own back. The last test needs
 * no network and covers only the manifest cost check.
 */
#include "agent/internal/transfer/download_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/base/files.h"
#include "agent/internal/transfer/test_agents.h"
#include "tools/storage-agent/test_client.h"

namespace transfer {
namespace {

using namespace std::chrono_literals;
using storageagent::testclient::bytesOf;
using storageagent::testclient::manifestOf;
using storageagent::testclient::pattern;
using testagents::kWait;
using testagents::readRawFramesToEnd;
using testagents::ScriptedAgent;
using ::testing::HasSubstr;

constexpr std::int64_t kChunk = 65536;  // the smallest chunks an agent may send
// That is 196708 bytes: chunk 3 starts at offset 196608 and holds the last 100. The scripts below
// name the indexes 0 to 3, so they depend on this length.
const std::string kFile = pattern(3 * kChunk + 100, 5);  // three whole chunks and a short fourth

// Copies the bytes, so the string stays valid whatever becomes of the buffer behind the span.
std::string text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What a caller gets from a whole download: the bytes of the chunks it was given and the first
// error ("" when none), having called Close whatever happened.
struct Outcome {
  std::string bytes;
  std::string error;
};

// Stops at the first chunk that fails, so bytes holds only the chunks before it. The session is
// closed on every path but stays owned by the caller, who may close it again.
Outcome downloadAll(ConnectDownloadSession& session) {
  Outcome outcome;
  // A manifest without a chunk list counts as one with no chunks and goes straight to Complete.
  // value_or returns a vector by value, which the loop keeps alive until it ends.
  for (const Chunk& chunk : session.manifest.chunks.value_or(std::vector<Chunk>{})) {
    auto bytes = session.ReadChunk(chunk.index);
    if (!bytes) {
      outcome.error = bytes.error().message();
      break;
    }
    outcome.bytes += text(*bytes);
  }
  // After a failed read Complete is skipped, so its own error cannot take the place of the first
  // one.
  if (outcome.error.empty()) {
    if (auto completed = session.Complete(); !completed) outcome.error = completed.error().message();
  }
  session.Close();
  return outcome;
}

class DownloadTest : public testagents::AgentFixture {
 protected:
  // Returns void because the ASSERT macros need it; a failure leaves only this helper, and the
  // calling test goes on. The joined path contains a slash, so rfind finds the directory part even
  // for a bare file name.
  void storeFile(const std::string& path, std::string_view bytes) {
    const std::string file = dataDir() + "/" + path;
    ASSERT_TRUE(base::makeDirectories(file.substr(0, file.rfind('/')), 0755).has_value());
    ASSERT_TRUE(base::writeFileAtomic(file, bytes, 0644).has_value());
  }

  // The assignment uses the same chunk size that the tests pass to manifestOf; with another one
  // the chunk lists would not compare equal.
  ConnectCredentials assignDownload(const std::string& transferId, const std::string& path) {
    return assign(transferId, "download", path, kChunk);
  }
};

// ---- Against the reference agent ----

TEST_F(DownloadTest, DownloadsTheStoredFileByteForByte) {
  // The second file is 40 * 65536 + 1 = 2621441 bytes, which makes 41 chunks, the last of one
  // byte. With a window of 8 the agent must wait for acknowledgements several times before it
  // reaches the end.
  struct Case {
    const char* name;
    std::string file;
    std::int64_t window;  // chunks the agent sends ahead of their acknowledgements
  } cases[] = {
      {"several chunks", kFile, 1},
      {"chunks sent ahead", pattern(40 * kChunk + 1, 9), 8},
      {"an empty file", "", 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each round writes its file to the same path and starts an agent of its own, so the round
    // ends by releasing the connection and closing that agent.
    storeFile("docs/a.bin", test.file);
    startAgent({.downloadWindow = test.window});
    const ConnectCredentials credentials = assignDownload("t-down", "docs/a.bin");
    // The test's own stream keeps the connection in use after the session has closed, so the count
    // can still be read then.
    AcquiredStream held = holdConnection(credentials);
    ASSERT_TRUE(held.connection);

    auto session = DialConnectDownload(bounded(), credentials, pool);
    ASSERT_TRUE(session.has_value()) << session.error().message();
    // Only the chunk lists are compared, so the empty path given to manifestOf does not matter.
    EXPECT_EQ((*session)->manifest.chunks, manifestOf(test.file, "", kChunk).chunks);
    // One reference is the test's own stream, the other the session's.
    EXPECT_EQ(held.connection->usage().refCount, 2);
    const Outcome outcome = downloadAll(**session);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.bytes, test.file);
    EXPECT_EQ(held.connection->usage().refCount, 1) << "Close gives the hold back";
    (*session)->Close();
    EXPECT_EQ(held.connection->usage().refCount, 1) << "and a second Close does not give it back again";
    held.connection->release();
    agent->close();
  }
}

// Every case breaks one thing in a copy of a working credential and expects an exact message. The
// count must be back at 1 afterwards, whether the dial failed on the credential or on the agent's
// answer.
TEST_F(DownloadTest, DialFailuresNameTheirCauseAndGiveTheStreamUp) {
  storeFile("docs/a.bin", kFile);
  startAgent();
  const ConnectCredentials good = assignDownload("t-down", "docs/a.bin");
  (void)assignDownload("t-gone", "docs/missing.bin");
  // Taken with the unchanged credential before the failing dials, so that a stream they leave
  // behind would show as a count above 1.
  AcquiredStream held = holdConnection(good);
  ASSERT_TRUE(held.connection);
  struct Case {
    const char* name;
    std::function<void(ConnectCredentials&)> change;
    const char* error;
  } cases[] = {
      {"a credential for an upload", [](ConnectCredentials& c) { c.Operation = "upload"; },
       "connect credentials are not scoped to a download"},
      {"an incomplete credential", [](ConnectCredentials& c) { c.AgentID.clear(); },
       "connect credentials are incomplete"},
      {"a token the agent was not given", [](ConnectCredentials& c) { c.Token = "guess"; },
       "transfer token does not match the assignment"},
      {"a file the agent does not hold",
       [](ConnectCredentials& c) {
         // Id and token change together, so that the agent accepts the token and the dial fails on
         // the missing file instead.
         c.TransferID = "t-gone";
         c.Token = "secret-t-gone";
       },
       "file \"docs/missing.bin\" not found on this storage agent"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh copy for each case keeps one case's damage out of the next.
    ConnectCredentials credentials = good;
    test.change(credentials);
    auto session = DialConnectDownload(bounded(), credentials, pool);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), test.error);
    EXPECT_EQ(held.connection->usage().refCount, 1) << "only the test's own stream holds the connection";
  }
  held.connection->release();
}

TEST_F(DownloadTest, AnAgentThatVanishesMidFileFailsWithATransportKind) {
  storeFile("docs/a.bin", kFile);
  // The limit is 131082 bytes, ten more than two chunks hold: chunks 0 and 1 can be read whole,
  // and the connection goes while chunk 2 is under way.
  startAgent({.dropAfterBytes = 2 * kChunk + 10});
  auto session = DialConnectDownload(bounded(), assignDownload("t-down", "docs/a.bin"), pool);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  for (std::int64_t index : {0, 1}) {
    auto chunk = (*session)->ReadChunk(index);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
  }
  auto cut = (*session)->ReadChunk(2);
  ASSERT_FALSE(cut.has_value());
  // The kind is checked apart from the text, because the text alone would not show that the
  // failure is still classed as a transport error.
  EXPECT_TRUE(cut.error().is(base::Kind::QuicApplicationClose)) << cut.error().message();
  EXPECT_THAT(cut.error().message(), HasSubstr("storage agent dropped the connection"));
  (*session)->Close();
}

// ---- Against a scripted agent ----

void sendChunk(QuicStreamIO& io, const Chunk& chunk, std::string bytes, std::int64_t index) {
  (void)writeFrameWithData(io,
                           chunkFrame{.kind = "chunk", .index = index, .length = chunk.length, .sha256 = chunk.sha256.hex()},
                           std::as_bytes(std::span(bytes)));
}

// Sends chunk `index` of kFile as it is.
void sendChunk(QuicStreamIO& io, const Manifest& manifest, std::int64_t index) {
  // The manifest must describe kFile, since the chunk's bytes are cut from it. at() throws if a
  // script names an index that the manifest does not have.
  const Chunk& chunk = manifest.chunks->at(static_cast<std::size_t>(index));
  sendChunk(io, chunk, text(bytesOf(kFile, chunk)), index);
}

// Write results are ignored in the scripts: what counts is the error the caller sees and the
// frames the agent reads back.
void sendCompletion(QuicStreamIO& io) { (void)writeFrame(io, chunkFrame{.kind = "complete"}); }

// Each case scripts what the agent sends after accepting and fixes both outcomes: the caller's
// first error and the exact JSON replies. An empty reply list means the client must end the stream
// without acknowledging anything.
TEST_F(DownloadTest, WhatTheAgentSendsAndWhatItIsTold) {
  const Manifest fourChunks = manifestOf(kFile, "docs/a.bin", kChunk);
  const Manifest noChunks = manifestOf("", "docs/empty.bin", kChunk);
  using Sends = std::function<void(QuicStreamIO&, const Manifest&)>;
  struct Case {
    const char* name;
    // Refers to one of the two manifests above, which therefore have to outlive the table.
    const Manifest& manifest;
    Sends sends;                         // after the answer
    const char* error;                   // the caller's first error; empty: none
    // An index of 0 is left out of the JSON, so {"accepted":true} is the reply to chunk 0 as well
    // as to the completion. Four chunks thus give five replies, the first and last alike.
    std::vector<std::string> toldAgent;  // frames the agent reads until the end of the stream
  } cases[] = {
      {"a file of no chunks",
       noChunks,
       [](QuicStreamIO& io, const Manifest&) { sendCompletion(io); },
       "",
       {R"({"accepted":true})"}},
      {"a file of four chunks",
       fourChunks,
       [](QuicStreamIO& io, const Manifest& m) {
         for (std::int64_t index : {0, 1, 2, 3}) sendChunk(io, m, index);
         sendCompletion(io);
       },
       "",
       {R"({"accepted":true})", R"({"accepted":true,"index":1})", R"({"accepted":true,"index":2})",
        R"({"accepted":true,"index":3})", R"({"accepted":true})"}},
      // Nothing follows the bad chunk: a client that read on would wait for a frame that never comes.
      {"a corrupted chunk",
       fourChunks,
       [](QuicStreamIO& io, const Manifest& m) {
         sendChunk(io, m, 0);
         // One bit of byte 7 is flipped, while the frame still carries the true length and digest,
         // so only hashing the bytes can reveal the damage.
         std::string corrupted = text(bytesOf(kFile, m.chunks->at(1)));
         corrupted[7] ^= 0x20;
         sendChunk(io, m.chunks->at(1), corrupted, 1);
       },
       "chunk 1 failed verification",
       {R"({"accepted":true})", R"({"accepted":false,"index":1,"error":"checksum mismatch"})"}},
      {"a chunk out of order",
       fourChunks,
       [](QuicStreamIO& io, const Manifest& m) {
         // Chunk 2 arrives intact and is acknowledged under its own index, yet the caller, who
         // asked for chunk 1, gets an error.
         sendChunk(io, m, 0);
         sendChunk(io, m, 2);
       },
       "agent sent chunk 2, expected 1 (out-of-order downloads are not supported)",
       {R"({"accepted":true})", R"({"accepted":true,"index":2})"}},
      {"a negative chunk length",
       fourChunks,
       [](QuicStreamIO& io, const Manifest&) { (void)writeFrame(io, chunkFrame{.kind = "chunk", .length = -1}); },
       "protocol chunk frame length -1 is invalid",
       {}},
      // Followed by a few bytes only: a client that waited for the announced bytes would hang.
      {"a chunk length above 64 MiB",
       fourChunks,
       [](QuicStreamIO& io, const Manifest&) {
         (void)writeFrame(io, chunkFrame{.kind = "chunk", .length = kMaxChunkSizeBytes + 1});
         (void)writeAll(io, std::as_bytes(std::span("some bytes")));
       },
       "protocol chunk frame length 67108865 is invalid",
       {}},
      {"the stream ends inside a chunk's bytes",
       fourChunks,
       [](QuicStreamIO& io, const Manifest& m) {
         // The frame announces 65536 bytes but only 10 follow before the write side closes, so the
         // read must fail without sending an acknowledgement.
         const Chunk& chunk = m.chunks->at(0);
         (void)writeFrame(io, chunkFrame{.kind = "chunk", .length = chunk.length, .sha256 = chunk.sha256.hex()});
         (void)writeAll(io, bytesOf(kFile, chunk).first(10));
         (void)io.stream().closeWrite();
       },
       "read chunk 0: unexpected EOF",
       {}},
      {"the completion before the last chunk",
       fourChunks,
       [](QuicStreamIO& io, const Manifest& m) {
         // The caller still asks for chunk 3 when the completion arrives, so the error names the
         // frame found and the chunk wanted.
         for (std::int64_t index : {0, 1, 2}) sendChunk(io, m, index);
         sendCompletion(io);
       },
       "unexpected frame \"complete\" while reading chunk 3",
       {R"({"accepted":true})", R"({"accepted":true,"index":1})", R"({"accepted":true,"index":2})"}},
      {"a chunk instead of the completion",
       noChunks,
       [](QuicStreamIO& io, const Manifest&) { sendChunk(io, manifestOf(kFile, "", kChunk), 0); },
       "unexpected frame \"chunk\" while completing download",
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The scripted agent's handler fills these by reference while the test goes on. They are
    // declared before the agent, so they are destroyed after it.
    std::mutex mu;
    transferHello hello;
    std::vector<std::string> told;
    base::Signal finished;
    ScriptedAgent scripted(pkiDir(), [&](QuicStreamIO& io) {
      transferHello received;
      // If the handshake fails, finished stays open and the wait below reports it after kWait.
      if (!readFrame(io, received) || !writeFrame(io, transferAccept{.accepted = true, .manifest = test.manifest})) {
        return;
      }
      test.sends(io, test.manifest);
      // Returns once the client ends its stream, which is why the session must be closed before
      // the test waits for finished.
      auto frames = readRawFramesToEnd(io);
      std::lock_guard lock(mu);
      hello = std::move(received);
      told = std::move(frames);
      // Closed only after both results are stored, so a test that has seen the signal finds them
      // complete.
      finished.close();
    });

    auto session = DialConnectDownload(bounded(), scriptedCredentials(scripted, "download"), pool);
    ASSERT_TRUE(session.has_value()) << session.error().message();
    EXPECT_EQ((*session)->manifest, test.manifest);
    EXPECT_EQ(downloadAll(**session).error, test.error);

    // The wait comes before the lock: holding mu here would keep the handler from storing its
    // results, and the wait would run out.
    ASSERT_TRUE(finished.waitFor(kWait)) << "the agent reads the end of the stream";
    std::lock_guard lock(mu);
    EXPECT_EQ(told, test.toldAgent);
    // The source agent id is the transfer id behind the prefix "connect:".
    EXPECT_EQ(hello, (transferHello{.version = 1,
                                    .transferId = "t-scripted",
                                    .sourceAgentId = "connect:t-scripted",
                                    .token = "secret",
                                    .operation = "download"}));
  }
}

// A refusal must reach the caller as the agent's own words, or as a fixed text when it gives none,
// and the failed dial must return its stream.
TEST_F(DownloadTest, TheAgentsRefusal) {
  struct Case {
    const char* name;
    std::string reason;
    const char* error;
  } cases[] = {
      {"with its reason", "assignment is not ready", "assignment is not ready"},
      {"without a reason", "", "agent rejected download"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    base::Signal ended;
    ScriptedAgent scripted(pkiDir(), [&](QuicStreamIO& io) {
      transferHello hello;
      // Only the reason is set; the accepted flag keeps its default, and the client takes the
      // answer as a refusal.
      if (!readFrame(io, hello) || !writeFrame(io, transferAccept{.error = test.reason})) return;
      // The signal closes only if the client sent nothing after the hello, so a stray frame makes
      // the wait below fail.
      if (readRawFramesToEnd(io).empty()) ended.close();
    });
    const ConnectCredentials credentials = scriptedCredentials(scripted, "download");
    AcquiredStream held = holdConnection(credentials);
    ASSERT_TRUE(held.connection);
    auto session = DialConnectDownload(bounded(), credentials, pool);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), test.error);
    EXPECT_EQ(held.connection->usage().refCount, 1);
    EXPECT_TRUE(ended.waitFor(kWait)) << "the agent reads the end of the stream";
    held.connection->release();
  }
}

TEST(DownloadManifestCost, TinyChunksAndPaddedAnswersAreRefused) {
  // Lays chunks of the given lengths end to end. Lengths 65536, 65536 and 1 get the offsets 0,
  // 65536 and 131072, and the size becomes 131073.
  const auto manifestWith = [](std::vector<std::int64_t> lengths) {
    Manifest m{.path = "a", .chunkSizeBytes = kMaxChunkSizeBytes, .chunks = std::vector<Chunk>{}};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      // The size so far is this chunk's offset, so it must be used before the length is added. The
      // digest has a valid form but describes no data.
      m.chunks->push_back(Chunk{static_cast<std::int64_t>(i), m.size, lengths[i], std::string(64, 'a')});
      m.size += lengths[i];
    }
    return m;
  };
  // A sole chunk of 10 bytes passes because it is also the last, while in three one-byte chunks
  // the first already fails. The answer's limit is 65536 bytes plus 256 for each chunk: two chunks
  // allow 66048, and 66049 is one too many.
  const struct {
    std::string name;
    Manifest manifest;
    std::size_t acceptBytes;
    std::string error;  // "" when it passes
  } cases[] = {
      {"a small file in one chunk", manifestWith({10}), 200, ""},
      {"whole chunks and a short last one", manifestWith({65536, 65536, 1}), 1000, ""},
      {"an empty file", manifestWith({}), 100, ""},
      {"one-byte chunks", manifestWith({1, 1, 1}), 500,
       "agent sent a download manifest whose chunk 0 is 1 bytes long; every chunk but the last must hold at least "
       "65536 bytes"},
      {"a short chunk before the last", manifestWith({65536, 100, 65536}), 1000,
       "agent sent a download manifest whose chunk 1 is 100 bytes long; every chunk but the last must hold at least "
       "65536 bytes"},
      {"an answer padded beyond its chunks", manifestWith({65536, 65536}), 64 * 1024 + 2 * 256 + 1,
       "agent sent a download manifest of 66049 bytes for 2 chunks, more than the 66048 bytes they need"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = checkDownloadManifestCost(c.manifest, c.acceptBytes);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

}  // namespace
}  // namespace transfer
