// Uploads fed by a page, through the bridge's handlers, to the reference storage agent on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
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
using testing::errorBody;
using testing::eventually;
using testing::TestBridge;

// 4096 bytes, the size the answers below spell out and the one the credentials carry.
constexpr std::int64_t kChunkSize = testing::kUploadChunkSize;

class BrowserUpload : public testing::AgentUploadTest {};

// The digests in the manifest are fixed when it is built, while chunk() cuts from bytes at the
// time of the call. Changing bytes in between therefore yields a chunk that no longer matches.
struct Upload {
  std::string id, token, bytes;
  transfer::Manifest manifest;

  std::string chunk(std::size_t index) const {
    const auto& c = manifest.chunks->at(index);
    return bytes.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length));
  }
};

Answer putManifest(const TestBridge& t, const Upload& upload) {
  return t.call("PUT", upload.id, "/manifest", upload.token, base::json::encode(upload.manifest).value());
}

// Declares the true length of the body, so cases about wrong or absent lengths call the bridge
// directly.
Answer putChunk(const TestBridge& t, const Upload& upload, std::size_t index) {
  const std::string body = upload.chunk(index);
  return t.call("PUT", upload.id, "/chunks/" + std::to_string(index), upload.token, body,
                {{"Content-Length", std::to_string(body.size())}});
}

TEST_F(BrowserUpload, CarriesAFileWithManyChunksInFlight) {
  start();
  Upload upload{"t-1", bootstrap("t-1", "docs/big.bin"), pattern(9 * kChunkSize + 123, 1), {}};
  // The path given here must lose to the credential's: the status below says big.bin and the file
  // is stored as docs/big.bin.
  upload.manifest = manifestOf(upload.bytes, "ignored/name.bin", kChunkSize);
  upload.manifest.chunkSizeBytes = 0;  // the credential's size applies

  const auto manifest = putManifest(t(), upload);
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  // Nine full chunks and one of 123 bytes make ten indexes, all missing at a fresh agent.
  EXPECT_EQ(manifest.body, R"({"chunkSizeBytes":4096,"missingIndexes":[0,1,2,3,4,5,6,7,8,9]})"
                           "\n");
  // The test's clock stands still, so the start time can be compared exactly.
  const auto started = base::unixMillis(t().clock->now());
  // The whole status is compared, so the fields not named here, such as transferredBytes, speedBps
  // and error, must still hold their defaults.
  EXPECT_EQ(
      t().status("t-1"),
      (transferStatus{
          .state = "transferring", .totalBytes = 9 * kChunkSize + 123, .fileName = "big.bin", .startedAtMs = started}));

  // Without this step no time would have passed since the start, and the speed would stay unset.
  t().clock->advance(2s);
  std::vector<std::future<Answer>> inFlight;
  for (std::size_t i = 0; i < upload.manifest.chunks->size(); ++i) {
    // The index is captured by value because the loop moves on while the requests run. The rest is
    // captured by reference, and the loop below waits for all the answers before anything goes out
    // of scope.
    inFlight.push_back(std::async(std::launch::async, [&, i] { return putChunk(t(), upload, i); }));
  }
  for (auto& answer : inFlight) EXPECT_EQ(answer.get().status, 204);
  auto status = t().status("t-1");
  EXPECT_EQ(status.transferredBytes, upload.manifest.size);
  // 9 * 4096 + 123 is 36987 bytes; over two seconds that gives 18493.5 bytes per second, whatever
  // order the chunks finished in.
  EXPECT_DOUBLE_EQ(status.speedBps, static_cast<double>(upload.manifest.size) / 2);

  EXPECT_EQ(t().call("POST", "t-1", "/complete", upload.token).status, 204);
  // A page-fed upload moves to the history at once.
  EXPECT_FALSE(t().session("t-1"));
  const auto rows = t().bridge->ListTransfers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, kStateCompleted);
  EXPECT_EQ(rows[0].transferredBytes, upload.manifest.size);
  EXPECT_EQ(rows[0].completedAtMs, base::unixMillis(t().clock->now()));
  EXPECT_EQ(stored("docs/big.bin"), upload.bytes);
}

TEST_F(BrowserUpload, ANewManifestStartsOverFromWhatTheAgentHolds) {
  start();
  Upload upload{"t-1", bootstrap("t-1", "docs/resume.bin"), pattern(4 * kChunkSize, 2), {}};
  upload.manifest = manifestOf(upload.bytes, "docs/resume.bin", kChunkSize);
  ASSERT_EQ(putManifest(t(), upload).status, 200);
  ASSERT_EQ(putChunk(t(), upload, 0).status, 204);
  ASSERT_EQ(putChunk(t(), upload, 2).status, 204);

  // The second manifest closes the first stream and dials again. Chunks 0 and 2 survive at the
  // agent, so the new answer names 1 and 3.
  auto again = putManifest(t(), upload);
  EXPECT_EQ(again.body, R"({"chunkSizeBytes":4096,"missingIndexes":[1,3]})"
                        "\n");
  // The count starts from the two chunks held, 8192 bytes, rather than from zero.
  EXPECT_EQ(t().status("t-1").transferredBytes, 2 * kChunkSize);
  ASSERT_EQ(putChunk(t(), upload, 1).status, 204);
  ASSERT_EQ(putChunk(t(), upload, 3).status, 204);

  // An agent that holds everything names nothing; completion may follow at once.
  again = putManifest(t(), upload);
  EXPECT_EQ(again.body, R"({"chunkSizeBytes":4096,"missingIndexes":null})"
                        "\n");
  // No chunk was sent on this third stream; the count is full because nothing is missing.
  EXPECT_EQ(t().status("t-1").transferredBytes, t().status("t-1").totalBytes);
  EXPECT_EQ(t().call("POST", "t-1", "/complete", upload.token).status, 204);
  EXPECT_EQ(stored("docs/resume.bin"), upload.bytes);
}

TEST_F(BrowserUpload, ChunkRequestsOutOfTurnChangeNothing) {
  start();
  Upload upload{"t-1", bootstrap("t-1", "docs/a.bin"), pattern(2 * kChunkSize, 3), {}};
  upload.manifest = manifestOf(upload.bytes, "docs/a.bin", kChunkSize);
  // The index is valid, so the refusal comes from the absent stream alone.
  EXPECT_EQ(putChunk(t(), upload, 0).body, errorBody("upload manifest has not been submitted yet"));
  ASSERT_EQ(putManifest(t(), upload).status, 200);

  const std::string whole = upload.chunk(0);
  // An empty headers list sends no declared length. The file has two chunks, so index 2 is the
  // first past the end, and the declared 4095 is one byte short of the chunk.
  const struct {
    std::string name, index, body;
    testing::Headers headers;
    int status;
    std::string answer;
  } cases[] = {
      {"index not a number", "x", whole, {}, 400, "chunk index must be an integer"},
      {"index with a fraction", "1.5", whole, {}, 400, "chunk index must be an integer"},
      {"negative index", "-1", whole, {}, 400, "chunk index is outside manifest"},
      {"index past the end", "2", whole, {}, 400, "chunk index is outside manifest"},
      {"declared length wrong", "0", whole, {{"Content-Length", "4095"}}, 400, "chunk length does not match manifest"},
      {"body short", "0", whole.substr(1), {}, 400, "could not read chunk body"},
  };
  for (const auto& c : cases) {
    const auto answer = t().call("PUT", "t-1", "/chunks/" + c.index, upload.token, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, errorBody(c.answer)) << c.name;
  }
  EXPECT_EQ(t().status("t-1").state, kStateTransferring);
  // The refusals came before any push, so they neither counted bytes nor failed the upload, and
  // the same stream can still finish the file.
  EXPECT_EQ(t().status("t-1").transferredBytes, 0);

  // Without a declared length, bytes past the chunk are dropped.
  EXPECT_EQ(t().call("PUT", "t-1", "/chunks/+0", upload.token, whole + "extra").status, 204);
  ASSERT_EQ(putChunk(t(), upload, 1).status, 204);
  EXPECT_EQ(t().call("POST", "t-1", "/complete", upload.token).status, 204);
  EXPECT_EQ(stored("docs/a.bin"), upload.bytes);
}

TEST_F(BrowserUpload, AChunkThatCannotBePushedFailsTheWholeUpload) {
  // The first case is stopped by the manifest's checksum, the second by the agent's own refusal;
  // both must take the same way to a failed transfer.
  const struct {
    std::string name;
    storageagent::FaultSwitches faults;
    bool corrupt;
    std::string error;
  } cases[] = {
      {"digest mismatch", {}, true, "agent rejected chunk: chunk data does not match the manifest checksum"},
      {"agent refuses",
       {.refuseChunk = 1},
       false,
       "agent rejected chunk: agent rejected chunk 1: chunk 1 refused by the --refuse-chunk switch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting anew for each case allows the id t-1 to be used again and the history to hold
    // exactly one row.
    start(c.faults);
    Upload upload{"t-1", bootstrap("t-1", "docs/bad.bin"), pattern(3 * kChunkSize, 4), {}};
    upload.manifest = manifestOf(upload.bytes, "docs/bad.bin", kChunkSize);
    ASSERT_EQ(putManifest(t(), upload).status, 200);
    ASSERT_EQ(putChunk(t(), upload, 0).status, 204);
    // Byte 4101 lies in chunk 1, which spans 4096 to 8191. The manifest is already with the agent
    // and chunk 0 already sent, so this chunk alone mismatches.
    if (c.corrupt) upload.bytes[kChunkSize + 5] ^= 0x40;

    const auto refused = putChunk(t(), upload, 1);
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.body, errorBody(c.error));
    // The failed upload moved to the history at once.
    EXPECT_FALSE(t().session("t-1"));
    const auto rows = t().bridge->ListTransfers();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, kStateFailed);
    EXPECT_EQ(rows[0].error, c.error);
    EXPECT_EQ(rows[0].completedAtMs, base::unixMillis(t().clock->now()));
    // The text searched for stops at the index, because the error that follows differs between the
    // cases.
    EXPECT_NE(t().log->text().find(
                  R"("msg":"Quorin Rededez could not push a chunk to the agent","transfer_id":"t-1","index":1)"),
              std::string::npos);

    // Later requests neither succeed nor change the outcome.
    const std::string gone = errorBody("no Quorin Rededez session is bootstrapped for this transfer");
    // The session has left for the history, so these requests find nothing to authorize against.
    EXPECT_EQ(putChunk(t(), upload, 2).body, gone);
    EXPECT_EQ(t().call("POST", "t-1", "/complete", upload.token).body, gone);
    // Compares whole rows, so a second failure or a changed completion time would show.
    EXPECT_EQ(t().bridge->ListTransfers(), rows);
  }
}

TEST_F(BrowserUpload, CompletionBeforeAnyManifestLeavesTheTransferAsItWas) {
  start();
  const std::string token = bootstrap("t-1", "docs/a.bin");
  const auto answer = t().call("POST", "t-1", "/complete", token);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, errorBody("cannot finalize upload: upload manifest has not been submitted yet"));
  // Without a stream there is nothing to fail: the completion is refused, and a manifest may still
  // follow.
  EXPECT_EQ(t().status("t-1").state, kStateIdle);
}

TEST_F(BrowserUpload, AFolderScopedTransferIsSentToTheFolderRoutes) {
  start();
  const std::string token = bootstrap("t-1", "docs/folder", true);
  // The body is not a usable manifest, but the folder check answers before the body is read.
  const auto answer = t().call("PUT", "t-1", "/manifest", token, "{}");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, errorBody("this transfer is folder-scoped; use PUT /v1/transfers/{id}/files/manifest"));
}

TEST_F(BrowserUpload, TheDialIsTriedAgainWhileTheAssignmentIsNotReady) {
  // Three dials are refused and the fourth succeeds, within one manifest request.
  start({.notReady = 3});
  Upload upload{"t-1", bootstrap("t-1", "docs/late.bin"), pattern(kChunkSize, 5), {}};
  upload.manifest = manifestOf(upload.bytes, "docs/late.bin", kChunkSize);
  EXPECT_EQ(putManifest(t(), upload).status, 200);
  EXPECT_EQ(notReadyRefusals(), 3);
}

TEST_F(BrowserUpload, ADialThatNeverSucceedsEndsAfterItsBudget) {
  const std::string neverReady =
      "could not start an upload session with the agent: the storage has no assignment for this transfer after 20 "
      "attempts - the transfer was most likely cancelled on the server or has expired (assignment is not ready)";
  const std::string revoked =
      "The server no longer accepts this transfer - it was cancelled on the server or has expired.";
  // What the agent accepted earlier decides both the number of tries and the meaning of giving up:
  // a transfer never accepted may just be late, while one accepted before is taken as cancelled.
  const struct {
    std::string name;
    bool acceptedBefore;
    int dials;
    int status;
    std::string answer;
  } cases[] = {
      {"never accepted: 20 tries", false, 20, 502, errorBody(neverReady, "assignment_not_ready")},
      {"accepted before: 5 tries, then cancelled", true, 5, 410, errorBody(revoked, "transfer_cancelled")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    Upload upload{"t-1", bootstrap("t-1", "docs/gone.bin"), pattern(kChunkSize, 6), {}};
    upload.manifest = manifestOf(upload.bytes, "docs/gone.bin", kChunkSize);
    if (c.acceptedBefore) {
      ASSERT_EQ(putManifest(t(), upload).status, 200);
      // A new bootstrap keeps what the agent accepted.
      upload.token = bootstrap("t-1", "docs/gone.bin");
    }
    // From here on the agent refuses each dial as not ready. The earlier accepted manifest added
    // no refusals, so the count below is that of the last request alone.
    forgetAssignment("t-1");

    const auto answer = putManifest(t(), upload);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(notReadyRefusals(), c.dials);
    if (c.acceptedBefore) {
      EXPECT_EQ(t().status("t-1").state, kStateCancelled);
      EXPECT_EQ(t().status("t-1").error, revoked);
      // The reason is also kept outside the session's status, looked up by the transfer's id.
      EXPECT_EQ(t().bridge->transfers().cancelledReason("t-1", ""), revoked);
      EXPECT_NE(
          t().log->text().find(
              R"("msg":"Quorin Rededez stopped a transfer the storage no longer has an assignment for","transfer_id":"t-1")"),
          std::string::npos);
    } else {
      // Running out of tries does not finish a transfer that was never accepted.
      EXPECT_EQ(t().status("t-1").state, kStateIdle);
    }
  }
}

TEST_F(BrowserUpload, AManifestTheAgentCannotTakeIsAnsweredWithTheCause) {
  start();
  Upload upload{"t-1", bootstrap("t-1", "docs/a.bin"), pattern(kChunkSize, 7), {}};
  // A size of 1024 is above zero, so the credential's size does not replace it, and the mismatch
  // with 4096 reaches the validation.
  upload.manifest = manifestOf(upload.bytes, "docs/a.bin", 1024);
  const auto answer = putManifest(t(), upload);
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, errorBody("could not start an upload session with the agent: validate upload manifest: "
                                   "manifest chunk size 1024 does not match assignment chunk size 4096"));
}

// Dials that no retry can cure are answered after the first try: the pause between tries is ten
// minutes here, so a second try would hold the answer far beyond the wait below.
TEST_F(BrowserUpload, ErrorsThatNoRetryCuresAreAnsweredAfterOneDial) {
  const struct {
    std::string name;
    std::chrono::seconds expiresIn;
    std::string agentTlsName;  // empty: the agent's own
    std::int64_t manifestChunkSize;
    std::string error;
  } cases[] = {
      {"manifest this side refuses", 3600s, "", 1024,
       "validate upload manifest: manifest chunk size 1024 does not match"},
      {"agent certificate of another name", 3600s, "elsewhere.local", kChunkSize, "certificate verification failed"},
      {"credential expired since the bootstrap", 1s, "", kChunkSize, "connect credentials have expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({}, 10min);
    // The bridge's own clock stands still, so the bridge still takes a credential that has expired
    // by the wall clock the dial checks.
    auto payload = bootstrapWith({.transferId = "t-1",
                                  .operation = "upload",
                                  .path = "docs/a.bin",
                                  .expiresIn = c.expiresIn,
                                  .chunkSizeBytes = kChunkSize},
                                 [&](transfer::directTransferAccess& posted) {
                                   if (!c.agentTlsName.empty()) posted.agentTlsName = c.agentTlsName;
                                 });
    ASSERT_TRUE(payload);
    // Real time has to pass here, since moving the test's clock would not touch the one the dial
    // reads.
    if (c.expiresIn < 3600s) std::this_thread::sleep_for(c.expiresIn + 100ms);

    Upload upload{"t-1", payload->token, pattern(kChunkSize, 10), {}};
    upload.manifest = manifestOf(upload.bytes, "docs/a.bin", c.manifestChunkSize);
    auto answer = std::async(std::launch::async, [&] { return putManifest(t(), upload); });
    // A minute is ample for one dial and far short of the ten-minute pause, so a needless retry
    // shows as a timeout.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const auto got = answer.get();
    EXPECT_EQ(got.status, 502);
    EXPECT_NE(got.body.find(c.error), std::string::npos) << got.body;
  }
}

TEST_F(BrowserUpload, CancellingEndsADialThatWaitsBetweenTries) {
  // The assignment stays out of reach and the pause lasts ten minutes, so nothing but the cancel
  // can end the request in time.
  start({.notReady = 1'000'000}, 10min);
  Upload upload{"t-1", bootstrap("t-1", "docs/a.bin"), pattern(kChunkSize, 8), {}};
  upload.manifest = manifestOf(upload.bytes, "docs/a.bin", kChunkSize);
  auto manifest = std::async(std::launch::async, [&] { return putManifest(t(), upload); });
  // Waiting for the first refusal places the cancel after a dial has been tried, not before the
  // request got that far.
  ASSERT_TRUE(eventually([&] { return notReadyRefusals() == 1; }));

  ASSERT_TRUE(t().bridge->CancelTransfer("t-1"));
  const auto answer = manifest.get();
  EXPECT_EQ(answer.status, 410);
  EXPECT_EQ(answer.body, errorBody("This transfer was cancelled in Quorin Rededez.", "transfer_cancelled"));
  // Still one refusal: the cancel ended the wait and no further dial followed.
  EXPECT_EQ(notReadyRefusals(), 1);
}

TEST_F(BrowserUpload, CancellingWakesAChunkWaitingForItsAcknowledgement) {
  start({.ackDelay = 2s});
  Upload upload{"t-1", bootstrap("t-1", "docs/a.bin"), pattern(kChunkSize, 9), {}};
  upload.manifest = manifestOf(upload.bytes, "docs/a.bin", kChunkSize);
  ASSERT_EQ(putManifest(t(), upload).status, 200);
  // Holds the stream itself, so its usage can still be read after the cancel.
  const auto stream = t().session("t-1")->upload;
  auto chunk = std::async(std::launch::async, [&] { return putChunk(t(), upload, 0); });
  // One pending chunk means that the request is waiting for the agent, whose acknowledgement is
  // two seconds late.
  ASSERT_TRUE(eventually([&] { return stream->usage().pending == 1; }));

  ASSERT_TRUE(t().bridge->CancelTransfer("t-1"));
  const auto answer = chunk.get();
  // The push fails because of the cancel, and receiveChunk asks about a cancel before it reports a
  // rejected chunk; hence 410 and not 502.
  EXPECT_EQ(answer.status, 410);
  EXPECT_EQ(answer.body, errorBody("This transfer was cancelled in Quorin Rededez.", "transfer_cancelled"));
  EXPECT_TRUE(stream->usage().failed);
  EXPECT_EQ(t().status("t-1").state, kStateCancelled);
}

}  // namespace
}  // namespace connectbridge
