/*
 * Runs uploads through a connection pool against two kinds of agent: the one startAgent starts,
 * and ScriptedAgent, whose handler plays the agent's side frame by frame. A scripted handler can
 * hold acknowledgements back, send one too many or end the stream, which makes window and failure
 * states reproducible. Handler and test run concurrently, so Signals mark progress, and data
 * passed to the test is guarded by a mutex and read after the last Signal. Dial tests hold a
 * stream of their own, so a refCount back at 1 shows that the upload gave up its share of the
 * connection.
 */
#include "agent/internal/transfer/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <numeric>
#include <optional>
#include <thread>

#include "agent/internal/transfer/test_agents.h"
#include "tools/storage-agent/test_client.h"

namespace transfer {
namespace {

using namespace std::chrono_literals;
using storageagent::testclient::bytesOf;
using storageagent::testclient::manifestOf;
using storageagent::testclient::pattern;
using testagents::eventually;
using testagents::kWait;
using testagents::readChunkFrame;
using testagents::readRawFramesToEnd;
using testagents::ScriptedAgent;
using ::testing::HasSubstr;

constexpr std::int64_t kChunk = 1024;
// 3 * 1024 + 100 = 3172 bytes: indexes 0 to 2 hold 1024 bytes each and index 3 holds the last 100.
const std::string kFile = pattern(3 * kChunk + 100, 7);  // three whole chunks and a short fourth

// Success becomes the empty string, so verdicts of many senders can be compared as one vector of
// texts.
std::string message(const base::Status& status) { return status ? "" : status.error().message(); }

// indexesBelow(4) is {0, 1, 2, 3}.
std::vector<std::int64_t> indexesBelow(std::int64_t count) {
  std::vector<std::int64_t> indexes(static_cast<std::size_t>(count));
  std::iota(indexes.begin(), indexes.end(), 0);
  return indexes;
}

// One thread per chunk, each sending its chunk of `file` at once; the error texts ("" for
// success) in the order of the indexes.
class Senders {
 public:
  // results_ gets its full size before a thread starts and is not resized afterwards, so each
  // thread can write its own element without a lock. The session and the characters behind `file`
  // must outlive the threads.
  Senders(ConnectUploadSession& session, std::string_view file, std::vector<std::int64_t> indexes)
      : results_(indexes.size()) {
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      // The index is captured by value because `indexes` is gone once the constructor returns,
      // while the threads still run.
      threads_.emplace_back([this, &session, file, i, index = indexes[i]] {
        const Chunk& chunk = session.manifest.chunks->at(static_cast<std::size_t>(index));
        results_[i] = message(session.SendChunk(index, bytesOf(file, chunk)));
      });
    }
  }
  // Destroying a joinable std::thread terminates the process, so a test that leaves early through
  // a failed ASSERT needs this join.
  ~Senders() { join(); }

  // Joining first makes the writes of every thread visible here. It blocks until each sender has
  // its verdict, so whatever holds verdicts back must be released before the call.
  std::vector<std::string> results() {
    join();
    return results_;
  }

 private:
  // The joinable check lets this run twice, first from results() and then from the destructor.
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::vector<std::string> results_;
  std::vector<std::thread> threads_;
};

// The scripted agent's answer to a hello: every chunk is missing. False when the stream broke.
bool answerHello(QuicStreamIO& io) {
  transferHello hello;
  if (!readFrame(io, hello)) return false;
  transferAccept accept{.accepted = true};
  // A hello without a chunk list is treated as one with an empty list, so the answer then names
  // nothing as missing.
  for (const Chunk& chunk : hello.manifest.chunks.value_or(std::vector<Chunk>{})) {
    accept.missingIndexes.push_back(chunk.index);
  }
  return writeFrame(io, accept).has_value();
}

class UploadTest : public testagents::AgentFixture {
 protected:
  // The chunk size goes into the assignment and has to equal the manifest's, or the dial fails its
  // manifest check.
  ConnectCredentials assignUpload(const std::string& transferId, const std::string& path = "docs/a.bin",
                                  std::int64_t chunkSizeBytes = kChunk) {
    return assign(transferId, "upload", path, chunkSizeBytes);
  }

  // Returns null after recording a failure, so callers assert on the pointer before using it. The
  // error text is evaluated only when the expectation fails, when there is an error to read. The
  // caller still owes the session its Close.
  std::shared_ptr<ConnectUploadSession> dial(const ConnectCredentials& credentials, const Manifest& manifest,
                                             std::vector<std::int64_t>* missing = nullptr) {
    auto dialed = DialConnectUpload(bounded(), credentials, manifest, pool);
    EXPECT_TRUE(dialed.has_value()) << dialed.error().message();
    if (!dialed) return nullptr;
    if (missing != nullptr) *missing = dialed->missingIndexes;
    return dialed->session;
  }
};

// ---- Dialling ----

TEST_F(UploadTest, DialFailuresNameTheirCauseAndGiveTheStreamUp) {
  startAgent();
  const ConnectCredentials good = assignUpload("t-up");
  // This stream keeps the connection in use across the cases. A failed dial that kept its hold
  // would leave refCount at 2.
  AcquiredStream held = holdConnection(good);
  ASSERT_TRUE(held.connection);
  struct Case {
    const char* name;
    std::function<void(ConnectCredentials&, Manifest&)> change;
    const char* error;
  } cases[] = {
      {"a credential for a download", [](ConnectCredentials& c, Manifest&) { c.Operation = "download"; },
       "connect credentials are not scoped to an upload"},
      {"a manifest of another chunk size", [](ConnectCredentials&, Manifest& m) { m = manifestOf(kFile, "", 512); },
       "validate upload manifest: manifest chunk size 512 does not match assignment chunk size 1024"},
      {"an expired credential", [](ConnectCredentials& c, Manifest&) { c.TokenExpiresAt = testagents::now() - 1s; },
       "connect credentials have expired"},
      {"a token the agent was not given", [](ConnectCredentials& c, Manifest&) { c.Token = "guess"; },
       "transfer token does not match the assignment"},
      {"a transfer the agent was not told about", [](ConnectCredentials& c, Manifest&) { c.TransferID = "t-other"; },
       "assignment is not ready"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case edits fresh copies in place, so one case's change cannot reach the next.
    ConnectCredentials credentials = good;
    Manifest manifest = manifestOf(kFile, "docs/a.bin", kChunk);
    test.change(credentials, manifest);
    auto dialed = DialConnectUpload(bounded(), credentials, manifest, pool);
    ASSERT_FALSE(dialed.has_value());
    EXPECT_EQ(dialed.error().message(), test.error);
    EXPECT_EQ(held.connection->usage().refCount, 1) << "only the test's own stream holds the connection";
  }
  held.connection->release();
}

TEST_F(UploadTest, TheAgentsAnswerToTheHello) {
  // The path differs from the credential's on purpose, so the hello shows which of the two was
  // sent.
  const Manifest manifest = manifestOf(kFile, "what/the/page/said.bin", kChunk);  // four chunks
  struct Case {
    const char* name;
    transferAccept answer;
    const char* error;  // empty: the dial succeeds
  } cases[] = {
      // Neither range, order nor repeats are checked: only the count.
      {"as many missing indexes as chunks", {.accepted = true, .missingIndexes = {3, 3, 0, 9}}, ""},
      {"one more missing index than chunks",
       {.accepted = true, .missingIndexes = {0, 1, 2, 3, 3}},
       "agent returned too many missing chunk indexes"},
      {"a refusal with its reason", {.accepted = false, .error = "quota exceeded"}, "quota exceeded"},
      {"a refusal without a reason", {.accepted = false}, "agent rejected upload"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Guards hello and rest, which the handler fills while the test thread is busy dialling and
    // closing.
    std::mutex mu;
    transferHello hello;
    std::vector<std::string> rest;
    base::Signal finished;
    ScriptedAgent scripted(pkiDir(), [&](QuicStreamIO& io) {
      transferHello received;
      if (!readFrame(io, received) || !writeFrame(io, test.answer)) return;
      // Returns when the dialling side has ended its stream, so `finished` also proves that a
      // rejected dial ended its sending side.
      auto after = readRawFramesToEnd(io);
      std::lock_guard lock(mu);
      hello = std::move(received);
      rest = std::move(after);
      finished.close();
    });
    const ConnectCredentials credentials = scriptedCredentials(scripted, "upload");
    AcquiredStream held = holdConnection(credentials);
    ASSERT_TRUE(held.connection);

    auto dialed = DialConnectUpload(bounded(), credentials, manifest, pool);
    if (*test.error == '\0') {
      ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
      // The list comes back unfiltered: four entries for four chunks pass the count check,
      // although 3 appears twice and 9 is no index of this manifest. SendChunk refuses such an
      // index later.
      EXPECT_EQ(dialed->missingIndexes, test.answer.missingIndexes);
      // One hold is the test's stream and the other is the session's.
      EXPECT_EQ(held.connection->usage().refCount, 2);
      dialed->session->Close();
      dialed->session->Close();  // a misuse, which must not release the connection again
    } else {
      ASSERT_FALSE(dialed.has_value());
      EXPECT_EQ(dialed.error().message(), test.error);
    }
    // Both branches must arrive at 1: a rejected dial lets go by itself, an accepted one through
    // Close. A second release by the repeated Close would give 0.
    EXPECT_EQ(held.connection->usage().refCount, 1);

    ASSERT_TRUE(finished.waitFor(kWait)) << "the agent reads the end of the stream";
    std::lock_guard lock(mu);
    EXPECT_EQ(hello.version, 1);
    EXPECT_EQ(hello.operation, "upload");
    EXPECT_EQ(hello.transferId, "t-scripted");
    EXPECT_EQ(hello.sourceAgentId, "connect:t-scripted");
    EXPECT_EQ(hello.token, "secret");
    EXPECT_EQ(hello.manifest.path, "docs/a.bin") << "the credential's path replaces the page's";
    EXPECT_EQ(hello.manifest.chunks, manifest.chunks);
    EXPECT_EQ(rest, std::vector<std::string>{}) << "nothing follows the hello but the end of the stream";
    held.connection->release();
  }
}

TEST_F(UploadTest, CancellingTheDialStopsTheWaitForTheAnswer) {
  base::Signal helloRead;
  ScriptedAgent scripted(pkiDir(), [&](QuicStreamIO& io) {
    transferHello hello;
    if (!readFrame(io, hello)) return;
    // Raised after the hello was read, so the cancellation hits the wait for the answer and not
    // the connecting before it.
    helloRead.close();
    (void)readRawFramesToEnd(io);  // and never answers
  });
  const ConnectCredentials credentials = scriptedCredentials(scripted, "upload");
  AcquiredStream held = holdConnection(credentials);
  ASSERT_TRUE(held.connection);

  base::Context ctx = base::withCancel(bounded());
  // Written by the dialling thread and read after the join, so it needs no lock.
  std::optional<base::Result<DialedUpload>> dialed;
  std::thread dialling([&] { dialed = DialConnectUpload(ctx, credentials, manifestOf(kFile, "", kChunk), pool); });
  // An expectation and not an assertion: returning here would destroy a joinable thread and
  // terminate the process. The cancel and the join below must run in either case.
  EXPECT_TRUE(helloRead.waitFor(kWait));
  ctx.cancel();
  dialling.join();
  ASSERT_FALSE(dialed->has_value());
  EXPECT_EQ(dialed->error().message(), "context canceled");
  EXPECT_TRUE(dialed->error().is(base::Kind::Cancelled));
  EXPECT_EQ(held.connection->usage().refCount, 1);
  held.connection->release();
}

// ---- The window and the verdicts ----

TEST_F(UploadTest, TheFortyNinthChunkWaitsForTheFirstAcknowledgement) {
  // One chunk more than kUploadWindowChunks, so exactly one sender has to wait.
  const std::string file = pattern(49 * kChunk, 11);
  const Manifest manifest = manifestOf(file, "docs/a.bin", kChunk);
  std::mutex mu;
  std::vector<std::int64_t> received;
  base::Signal windowFull, acknowledgeFirst, finished;
  ScriptedAgent scripted(pkiDir(), [&](QuicStreamIO& io) {
    if (!answerHello(io)) return;
    std::vector<std::int64_t> order;
    // Reads a full window without acknowledging anything. The senders race, so `order` records the
    // sequence on the wire, which need not be 0, 1, 2.
    for (int i = 0; i < 48; ++i) {
      auto frame = readChunkFrame(io);
      if (!frame) return;
      order.push_back(frame->first.index);
    }
    windowFull.close();
    // This one acknowledgement frees one slot, which lets the waiting sender write the 49th frame
    // read next.
    if (!acknowledgeFirst.waitFor(kWait) || !writeFrame(io, chunkAck{.accepted = true, .index = order[0]})) return;
    auto last = readChunkFrame(io);
    if (!last) return;
    order.push_back(last->first.index);
    // Starts at 1 because order[0] was acknowledged above. The rest follow in wire order, since
    // the session gives each acknowledgement to its oldest pending frame.
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (!writeFrame(io, chunkAck{.accepted = true, .index = order[i]})) return;
    }
    auto completion = readChunkFrame(io);
    if (!completion || completion->first.kind != "complete" || !writeFrame(io, chunkAck{.accepted = true})) return;
    (void)readRawFramesToEnd(io);
    std::lock_guard lock(mu);
    received = std::move(order);
    finished.close();
  });

  auto session = dial(scriptedCredentials(scripted, "upload"), manifest);
  ASSERT_TRUE(session);
  Senders senders(*session, file, indexesBelow(49));
  ASSERT_TRUE(windowFull.waitFor(kWait));
  // The last sender waits for a slot, so its frame has not been written.
  EXPECT_TRUE(eventually([&] { return session->usage().waitingForSlot == 1; }));
  // 48 - 48 = 0 slots are free and 48 frames are pending. The 49th chunk counts as waiting and not
  // as pending, because it is queued only once it has a slot.
  const auto usage = session->usage();
  EXPECT_EQ(usage.freeSlots, 0);
  EXPECT_EQ(usage.pending, 48u);

  acknowledgeFirst.close();
  EXPECT_EQ(senders.results(), std::vector<std::string>(49, ""));
  EXPECT_EQ(message(session->Complete()), "");
  // Ends the sending side, which lets the handler's last read return and raise `finished`.
  session->Close();
  ASSERT_TRUE(finished.waitFor(kWait));
  std::lock_guard lock(mu);
  // Arrival order depends on thread timing, so the indexes are sorted before comparing. A lost or
  // repeated chunk would still show.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, indexesBelow(49)) << "every chunk went exactly once";
}

TEST_F(UploadTest, AFailedSessionGivesEveryWaiterAndLaterCallerTheSameError) {
  // 48 chunks fill the window and two are left waiting for a slot, so both kinds of waiting are
  // covered.
  const std::string file = pattern(50 * kChunk, 13);
  const Manifest manifest = manifestOf(file, "docs/a.bin", kChunk);
  struct Case {
    const char* name;
    bool agentEndsStream;  // else the session is closed
    const char* error;
  } cases[] = {
      {"the agent ends the stream", true, "read protocol frame length: EOF"},
      {"the session is closed", false, "upload session closed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    base::Signal windowFull;
    ScriptedAgent scripted(pkiDir(), [&](QuicStreamIO& io) {
      if (!answerHello(io)) return;
      for (int i = 0; i < 48; ++i) {
        if (!readChunkFrame(io)) return;
      }
      // Ends only the agent's sending side. The session's reader then meets the end of the stream
      // where the next frame's length should be, while the handler keeps reading.
      if (test.agentEndsStream) (void)io.stream().closeWrite();
      windowFull.close();
      (void)readRawFramesToEnd(io);
    });
    auto session = dial(scriptedCredentials(scripted, "upload"), manifest);
    ASSERT_TRUE(session);

    // 48 senders wait for their verdicts and two for a slot.
    Senders senders(*session, file, indexesBelow(50));
    ASSERT_TRUE(windowFull.waitFor(kWait));
    // The two slot waiters can be checked only when the test itself causes the failure. When the
    // agent ends the stream, they may already have been woken.
    if (!test.agentEndsStream) {
      ASSERT_TRUE(eventually([&] { return session->usage().waitingForSlot == 2; }));
      session->Close();
    }
    EXPECT_EQ(senders.results(), std::vector<std::string>(50, test.error));
    const Chunk& first = manifest.chunks->front();
    // The index and bytes are valid, so the call passes the chunk checks and reaches the recorded
    // error.
    EXPECT_EQ(message(session->SendChunk(0, bytesOf(file, first))), test.error);
    EXPECT_EQ(message(session->Complete()), test.error);
    // A session that failed by itself still needs its one Close. In the other case this is a
    // second call, which does nothing.
    session->Close();
  }
}

TEST_F(UploadTest, ARefusedChunkReachesOnlyItsSenderAndTheUploadGoesOn) {
  startAgent({.refuseChunk = 1});
  const Manifest manifest = manifestOf(kFile, "docs/a.bin", kChunk);
  auto session = dial(assignUpload("t-refuse"), manifest);
  ASSERT_TRUE(session);
  EXPECT_EQ(
      Senders(*session, kFile, {0, 1, 2, 3}).results(),
      (std::vector<std::string>{"", "agent rejected chunk 1: chunk 1 refused by the --refuse-chunk switch", "", ""}));
  // A refused completion is reported the same way, and does not end the session either.
  EXPECT_THAT(message(session->Complete()), HasSubstr("agent rejected chunk 0: upload is incomplete"));
  // Chunk 3 was accepted above and is sent again to show that the session still carries chunks
  // after both a refused chunk and a refused completion.
  EXPECT_EQ(message(session->SendChunk(3, bytesOf(kFile, manifest.chunks->at(3)))), "");
  EXPECT_FALSE(session->usage().failed);
  session->Close();
}

TEST_F(UploadTest, ARefusalWithoutAReasonSaysTheChunkWasNotAcknowledged) {
  ScriptedAgent scripted(pkiDir(), [&](QuicStreamIO& io) {
    if (!answerHello(io)) return;
    // The loop also answers the completion frame, and ends when no further frame can be read.
    while (auto frame = readChunkFrame(io)) {
      const std::int64_t index = frame->first.index;
      // The refusal of chunk 1 carries no error text, so the reason in the expected message comes
      // from the session.
      if (!writeFrame(io, chunkAck{.accepted = index != 1, .index = index})) return;
    }
  });
  const Manifest manifest = manifestOf(kFile, "docs/a.bin", kChunk);
  auto session = dial(scriptedCredentials(scripted, "upload"), manifest);
  ASSERT_TRUE(session);
  std::vector<std::string> results;
  for (const Chunk& chunk : *manifest.chunks)
    results.push_back(message(session->SendChunk(chunk.index, bytesOf(kFile, chunk))));
  EXPECT_EQ(results, (std::vector<std::string>{"", "agent rejected chunk 1: agent did not acknowledge chunk", "", ""}));
  EXPECT_EQ(message(session->Complete()), "");
  session->Close();
}

TEST_F(UploadTest, AnAcknowledgementWithNothingPendingFailsTheSession) {
  ScriptedAgent scripted(pkiDir(), [&](QuicStreamIO& io) {
    // Takes one frame but acknowledges twice: the first answer settles chunk 0, the second finds
    // an empty queue.
    if (!answerHello(io) || !readChunkFrame(io)) return;
    const chunkAck accepted{.accepted = true};
    if (!writeFrame(io, accepted) || !writeFrame(io, accepted)) return;
    (void)readRawFramesToEnd(io);
  });
  const Manifest manifest = manifestOf(kFile, "docs/a.bin", kChunk);
  auto session = dial(scriptedCredentials(scripted, "upload"), manifest);
  ASSERT_TRUE(session);
  EXPECT_EQ(message(session->SendChunk(0, bytesOf(kFile, manifest.chunks->at(0)))), "");
  // The surplus acknowledgement arrives at its own time. Without this wait, chunk 1 could be
  // queued first and take it as its own verdict.
  ASSERT_TRUE(eventually([&] { return session->usage().failed; }));
  EXPECT_EQ(message(session->SendChunk(1, bytesOf(kFile, manifest.chunks->at(1)))),
            "agent sent an unexpected acknowledgement");
  EXPECT_EQ(message(session->Complete()), "agent sent an unexpected acknowledgement");
  session->Close();
}

TEST_F(UploadTest, ChunksFailingTheirChecksAreRefusedBeforeAnythingIsWritten) {
  startAgent();
  Manifest manifest = manifestOf(kFile, "docs/a.bin", kChunk);
  // Chunk 0 gets its own digest in upper case. SendChunk's comparison treats that as a mismatch,
  // so chunk 0 serves here as a failing case even with its right bytes.
  std::string digest = (*manifest.chunks)[0].sha256.hex();
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  (*manifest.chunks)[0].sha256 = digest;
  auto session = dial(assignUpload("t-checks"), manifest);  // an upper-case digest passes the dial
  ASSERT_TRUE(session);

  // at() throws for an index outside the manifest, so the cases for -1 and 4 borrow the bytes of
  // chunks 1 and 3.
  const auto chunkBytes = [&](std::int64_t index) {
    return bytesOf(kFile, manifest.chunks->at(static_cast<std::size_t>(index)));
  };
  std::string altered(reinterpret_cast<const char*>(chunkBytes(1).data()), chunkBytes(1).size());
  // Flips one bit and keeps the length, so the checksum is the check that has to catch it.
  altered[10] ^= 1;
  // Each case passes the checks before the one it aims at. For index 3, chunk 2 is cut to 100
  // bytes so that its length fits and the checksum decides.
  struct Case {
    const char* name;
    std::int64_t index;
    std::span<const std::byte> bytes;
    const char* error;
  } cases[] = {
      {"an index below the manifest", -1, chunkBytes(1), "chunk index is outside the manifest"},
      {"an index past the manifest", 4, chunkBytes(3), "chunk index is outside the manifest"},
      {"a byte too few", 1, chunkBytes(1).first(kChunk - 1), "chunk length does not match the manifest"},
      {"another chunk's bytes", 3, chunkBytes(2).first(100), "chunk data does not match the manifest checksum"},
      {"an altered byte", 1, std::as_bytes(std::span(altered)), "chunk data does not match the manifest checksum"},
      {"the right bytes under an upper-case digest", 0, chunkBytes(0),
       "chunk data does not match the manifest checksum"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(message(session->SendChunk(test.index, test.bytes)), test.error) << test.name;
  }
  // Nothing pending and all 48 slots free: the refused chunks were not queued and kept no slot.
  const auto usage = session->usage();
  EXPECT_EQ(usage.pending, 0u);
  EXPECT_EQ(usage.freeSlots, kUploadWindowChunks);
  EXPECT_EQ(message(session->SendChunk(1, chunkBytes(1))), "") << "the session is unharmed";
  session->Close();
}

// ---- Whole uploads against the reference agent ----

TEST_F(UploadTest, ASecondUploadIsToldOnlyTheChunksItLacks) {
  startAgent();
  const ConnectCredentials credentials = assignUpload("t-resume");
  const Manifest manifest = manifestOf(kFile, "docs/a.bin", kChunk);
  std::vector<std::int64_t> missing;
  {
    // This session lives in its own block, so it is closed and dropped before the second dial uses
    // the same credentials.
    auto first = dial(credentials, manifest, &missing);
    ASSERT_TRUE(first);
    EXPECT_EQ(missing, (std::vector<std::int64_t>{0, 1, 2, 3}));
    // Leaves gaps at 1 and 3, so the next answer must follow the individual chunks and not merely
    // how many arrived.
    EXPECT_EQ(Senders(*first, kFile, {0, 2}).results(), (std::vector<std::string>{"", ""}));
    first->Close();  // given up before its completion
  }
  // Two stored chunks without a completion do not make the file appear under its path.
  EXPECT_EQ(stored("docs/a.bin"), "<none>");

  auto second = dial(credentials, manifest, &missing);
  ASSERT_TRUE(second);
  EXPECT_EQ(missing, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(Senders(*second, kFile, missing).results(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(message(second->Complete()), "");
  second->Close();
  EXPECT_EQ(stored("docs/a.bin"), kFile);
}

TEST_F(UploadTest, ConcurrentSendersStoreTheFileByteForByte) {
  startAgent();
  constexpr std::int64_t kBigChunk = 64 * 1024;
  // 150 * 65536 + 17 = 9830417 bytes, which makes 151 chunks, the last of 17 bytes.
  const std::string file = pattern(150 * kBigChunk + 17, 21);
  const ConnectCredentials credentials = assignUpload("t-full", "docs/big.bin", kBigChunk);
  std::vector<std::int64_t> missing;
  auto session = dial(credentials, manifestOf(file, "what/the/page/said.bin", kBigChunk), &missing);
  ASSERT_TRUE(session);
  ASSERT_EQ(missing.size(), 151u);

  // A shared cursor into `missing`: each increment hands one position to one thread, so no chunk
  // is sent twice.
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> pushers;
  // Eight threads have at most eight chunks unacknowledged, well below the window of 48, so none
  // waits for a slot here.
  for (int i = 0; i < 8; ++i) {
    pushers.emplace_back([&] {
      for (std::size_t at = next++; at < missing.size(); at = next++) {
        const Chunk& chunk = session->manifest.chunks->at(static_cast<std::size_t>(missing[at]));
        // A failed chunk is reported and counted, and the thread moves on to the next one.
        if (auto sent = session->SendChunk(chunk.index, bytesOf(file, chunk)); !sent) {
          ADD_FAILURE() << "chunk " << chunk.index << ": " << sent.error().message();
          ++failures;
        }
      }
    });
  }
  for (auto& pusher : pushers) pusher.join();
  // Stops before the completion if a chunk failed, so the first cause is not buried under later
  // errors.
  ASSERT_EQ(failures, 0);
  EXPECT_EQ(message(session->Complete()), "");
  session->Close();
  // The file is looked up under the credential's path, not the one given in the manifest.
  EXPECT_EQ(stored("docs/big.bin"), file);
}

}  // namespace
}  // namespace transfer
