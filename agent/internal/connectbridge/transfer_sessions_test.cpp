/*
 * Exercises the life of a transfer session from bootstrap to close, mostly through the HTTP routes
 * of a TestBridge whose clock moves only when a test advances it. Each test posts a payload to
 * create a session, then calls the page routes with a bearer token and checks status codes and
 * exact bodies. Some tests reach into the session under its lock to fake progress, since no agent
 * moves bytes here. One test builds the engine's parts directly, without HTTP, to count how often
 * a request body is read. Cancelling and expiry are checked both with a live session and after it
 * has gone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "agent/internal/connectbridge/bridge_test_support.h"
#include "agent/internal/connectbridge/folder_uploads.h"
#include "agent/internal/connectbridge/memory_stores.h"
#include "agent/internal/connectbridge/page_uploads.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::errorBody;
using testing::TestBridge;

// The 404 body. It also answers an upload request about a download, an evicted session and a
// closed bridge, so those cases look alike to the caller.
const std::string kNoSession = errorBody("no Quorin Rededez session is bootstrapped for this transfer");
const std::string kBadToken = errorBody("transfer token is invalid");

// A complete payload whose credential expires an hour after `now`.
directTransferAccess payloadFor(const std::string& id, std::string operation, base::Time now) {
  directTransferAccess access;
  access.transferId = id;
  access.operation = std::move(operation);
  // Status reports only the last segment of this path, "report.pdf", as fileName.
  access.path = "projects/q3/report.pdf";
  // The file count and the byte total show up in an upload's status but not in a download's, which
  // starts with a total of 0 and no filesTotal.
  access.folderFiles = 3;
  access.folderTotalBytes = 12345;
  access.token = "token-of-" + id;
  access.chunkSizeBytes = 1 << 20;
  access.expiresAt = now + 1h;
  // From here on every field is required along with the token: the bad-payload table clears them
  // one at a time and expects the same "no credentials" answer for each.
  access.agentId = "agent-1";
  access.agentDataPlaneAddress = "127.0.0.1:9";
  access.agentTlsName = "agent.local";
  access.certificatePem = "client cert";
  access.privateKeyPem = "client key";
  access.agentCaCertificatePem = "agent ca";
  return access;
}

// Takes the URL's id from the payload, so the two agree; a mismatch has to be posted by hand, as
// the bad-payload table does.
Answer bootstrap(const TestBridge& t, const directTransferAccess& access) {
  return t.serve("POST", "/v1/transfers/" + access.transferId + "/session", base::json::encode(access).value());
}

TEST(Bootstrap, RefusesEachBadPayloadWithItsOwnAnswer) {
  TestBridge t;
  const auto now = t.clock->now();
  // Encodes a valid upload payload for t-1 with a single change applied, so a refusal can only
  // come from that change.
  const auto with = [&](const std::function<void(directTransferAccess&)>& change) {
    auto access = payloadFor("t-1", "upload", now);
    change(access);
    return base::json::encode(access).value();
  };
  const std::string noCredentials =
      errorBody("control plane did not issue Quorin Rededez credentials for this transfer");
  const std::string expired = errorBody("session credential has already expired");
  // The limits sit at the edges. A path of 1 << 20 characters is 1 MiB by itself, so the JSON
  // around it pushes the body over the limit. An expiry equal to the current time already counts
  // as expired, and so does a payload without one.
  const struct {
    std::string name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"not JSON", "{", errorBody("session payload is not valid JSON")},
      {"wrong type", R"({"transferId": 7})", errorBody("session payload is not valid JSON")},
      {"over 1 MiB", with([](auto& a) { a.path = std::string(1 << 20, 'p'); }),
       errorBody("session payload is not valid JSON")},
      {"another transfer", with([](auto& a) { a.transferId = "t-2"; }),
       errorBody("session payload does not match the requested transfer")},
      {"operation spelled in capitals", with([](auto& a) { a.operation = "Upload"; }),
       errorBody("session payload has an unsupported operation")},
      {"no token", with([](auto& a) { a.token.clear(); }), noCredentials},
      {"no agent id", with([](auto& a) { a.agentId.clear(); }), noCredentials},
      {"no agent address", with([](auto& a) { a.agentDataPlaneAddress.clear(); }), noCredentials},
      {"no TLS name", with([](auto& a) { a.agentTlsName.clear(); }), noCredentials},
      {"no certificate", with([](auto& a) { a.certificatePem.clear(); }), noCredentials},
      {"no private key", with([](auto& a) { a.privateKeyPem.clear(); }), noCredentials},
      {"no agent CA", with([](auto& a) { a.agentCaCertificatePem.clear(); }), noCredentials},
      {"expired", with([&](auto& a) { a.expiresAt = now - 1s; }), expired},
      {"expires right now", with([&](auto& a) { a.expiresAt = now; }), expired},
      {"no expiry", with([](auto& a) { a.expiresAt.reset(); }), expired},
  };
  for (const auto& c : cases) {
    const auto answer = t.serve("POST", "/v1/transfers/t-1/session", c.body);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
  }
  // None of the refused payloads may leave a session behind, not even those that failed on the
  // last check.
  EXPECT_EQ(t.session("t-1"), nullptr);
}

TEST(Bootstrap, ReadsKeysWithoutRegardToCaseAndTheZeroTimeAsNoExpiry) {
  TestBridge t;
  auto text = base::json::encode(payloadFor("t-1", "download", t.clock->now())).value();
  // 12 is the length of the key with its two quotes: 10 letters plus 2.
  text.replace(text.find("\"transferId\""), 12, "\"TRANSFERID\"");
  EXPECT_EQ(t.serve("POST", "/v1/transfers/t-1/session", text).status, 204);

  auto zero = base::json::encode(payloadFor("t-2", "download", t.clock->now())).value();
  // 13 is the length of the searched text, from the key's opening quote to the value's, so `at` is
  // the first character of the time. This relies on the encoder putting no blank after the colon.
  const auto at = zero.find("\"expiresAt\":\"") + 13;
  zero.replace(at, zero.find('"', at) - at, "0001-01-01T00:00:00Z");
  // Same body as for a payload whose expiry is absent, although this one does carry a time.
  EXPECT_EQ(t.serve("POST", "/v1/transfers/t-2/session", zero).body,
            errorBody("session credential has already expired"));
}

TEST(Bootstrap, StartsIdleWithWhatTheOperationKnows) {
  TestBridge t;
  ASSERT_EQ(bootstrap(t, payloadFor("up", "upload", t.clock->now())).status, 204);
  ASSERT_EQ(bootstrap(t, payloadFor("down", "download", t.clock->now())).status, 204);

  // The upload's totals come from the payload, so they are known before any manifest arrives.
  const auto upload = t.call("GET", "up", "/status", "token-of-up");
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(
      upload.body,
      R"({"state":"idle","transferredBytes":0,"totalBytes":12345,"speedBps":0,"filesTotal":3,"fileName":"report.pdf"})"
      "\n");
  EXPECT_EQ(t.call("GET", "down", "/status", "token-of-down").body,
            R"({"state":"idle","transferredBytes":0,"totalBytes":0,"speedBps":0,"fileName":"report.pdf"})"
            "\n");
}

TEST(Bootstrap, AgainReplacesTheSessionStopsItsWorkAndKeepsAgentAcceptance) {
  TestBridge t;
  const auto access = payloadFor("t-1", "upload", t.clock->now());
  ASSERT_EQ(bootstrap(t, access).status, 204);
  auto first = t.session("t-1");
  {
    // Fakes a transfer in flight that the agent has accepted. The braces release the lock before
    // the second bootstrap, which stops this session and carries its acceptance over.
    std::lock_guard lock(first->mu);
    first->agentAccepted = true;
    first->status.state = std::string(kStateTransferring);
  }
  ASSERT_EQ(bootstrap(t, access).status, 204);
  auto second = t.session("t-1");
  ASSERT_NE(second, first);
  // Whoever still holds the old session sees it stopped, while the new one starts idle. Only the
  // agent's acceptance survives the change; the transferring state does not.
  EXPECT_TRUE(first->stopped());
  EXPECT_FALSE(second->stopped());
  EXPECT_EQ(second->currentStatus().state, kStateIdle);
  std::lock_guard lock(second->mu);
  EXPECT_TRUE(second->agentAccepted);
}

// Sends 12 kinds of header to 5 routes, 60 requests in all, and expects the same 401 for each. The
// second transfer exists so that one of the tokens is genuine, only for another transfer.
TEST(Authorize, RefusesEveryTokenButTheTransfersOwnAndChangesNothing) {
  TestBridge t;
  ASSERT_EQ(bootstrap(t, payloadFor("t-1", "upload", t.clock->now())).status, 204);
  ASSERT_EQ(bootstrap(t, payloadFor("t-2", "upload", t.clock->now())).status, 204);
  const auto before = t.status("t-1");
  const struct {
    std::string name;
    testing::Headers headers;
  } cases[] = {
      {"no header", {}},
      {"empty token", {{"Authorization", "Bearer "}}},
      {"blank token", {{"Authorization", "Bearer    "}}},
      {"wrong token", {{"Authorization", "Bearer nope"}}},
      {"another transfer's token", {{"Authorization", "Bearer token-of-t-2"}}},
      {"token with a suffix", {{"Authorization", "Bearer token-of-t-1x"}}},
      {"scheme in lower case", {{"Authorization", "bearer token-of-t-1"}}},
      {"scheme in capitals", {{"Authorization", "BEARER token-of-t-1"}}},
      {"scheme without blank", {{"Authorization", "Bearertoken-of-t-1"}}},
      {"scheme after a tab", {{"Authorization", "Bearer\ttoken-of-t-1"}}},
      {"token alone", {{"Authorization", "token-of-t-1"}}},
      {"another scheme", {{"Authorization", "Basic token-of-t-1"}}},
  };
  const struct {
    std::string method, tail, body;
  } routes[] = {
      {"GET", "/status", ""},        {"POST", "/cancel", ""},   {"PUT", "/manifest", "{}"},
      {"PUT", "/chunks/0", "bytes"}, {"POST", "/complete", ""},
  };
  for (const auto& c : cases) {
    for (const auto& route : routes) {
      const auto answer = t.serve(route.method, "/v1/transfers/t-1" + route.tail, route.body, c.headers);
      EXPECT_EQ(answer.status, 401) << c.name << " " << route.tail;
      EXPECT_EQ(answer.body, kBadToken) << c.name << " " << route.tail;
    }
  }
  // The refused requests included POST /cancel, so an unchanged status and a running session show
  // that the token is checked before anything is done.
  EXPECT_EQ(t.status("t-1"), before);
  EXPECT_FALSE(t.session("t-1")->stopped());

  // Blanks around the token are trimmed, so padding alone does not refuse it. The scheme is
  // stricter: it must be spelled "Bearer" and be followed by a space.
  const auto padded = t.serve("GET", "/v1/transfers/t-1/status", "", {{"Authorization", "Bearer   token-of-t-1  "}});
  EXPECT_EQ(padded.status, 200);
}

TEST(Authorize, AnExpiredCredentialEvictsTheSessionOnce) {
  TestBridge t;
  ASSERT_EQ(bootstrap(t, payloadFor("t-1", "upload", t.clock->now())).status, 204);
  ASSERT_EQ(bootstrap(t, payloadFor("t-2", "upload", t.clock->now())).status, 204);
  auto session = t.session("t-1");
  // The payloads expire one hour after the start, so this lands exactly on the expiry and not past
  // it; the credential must already be refused at that moment.
  t.clock->advance(1h);

  const auto first = t.call("GET", "t-1", "/status", "token-of-t-1");
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(first.body, errorBody("session credential has expired"));
  EXPECT_TRUE(session->stopped());
  // The first refusal removed the session, so the same call with the right token now gets the 404
  // answer instead of a second 401.
  EXPECT_EQ(t.call("GET", "t-1", "/status", "token-of-t-1").body, kNoSession);

  // A transfer recorded as cancelled says so instead, even without a session.
  ASSERT_TRUE(t.bridge->CancelTransfer("t-2"));
  // Cancelling left the session in place, so this call still finds it, answers for the expired
  // credential and evicts it. Only the next call, with no session left, gets as far as the cancel
  // record and its 410.
  EXPECT_EQ(t.call("GET", "t-2", "/status", "token-of-t-2").status, 401);
  const auto recorded = t.call("GET", "t-2", "/status", "token-of-t-2");
  EXPECT_EQ(recorded.status, 410);
  EXPECT_EQ(recorded.body, errorBody("This transfer was stopped in Quorin Rededez.", "transfer_cancelled"));
}

TEST(Authorize, TheOtherOperationIsAnsweredLikeAMissingSession) {
  TestBridge t;
  ASSERT_EQ(bootstrap(t, payloadFor("down", "download", t.clock->now())).status, 204);
  for (const auto& [method, tail] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/manifest"}, {"PUT", "/chunks/0"}, {"POST", "/complete"}}) {
    // The token is the right one, so the 404 comes from the operation alone.
    const auto answer = t.call(method, "down", tail, "token-of-down", "{}");
    EXPECT_EQ(answer.status, 404) << tail;
    EXPECT_EQ(answer.body, kNoSession) << tail;
  }
  // An id that was never bootstrapped gets the same body, so the answer does not tell that a
  // download exists under the other id.
  EXPECT_EQ(t.call("POST", "nobody", "/complete", "x").body, kNoSession);
  EXPECT_EQ(t.status("down").state, kStateIdle);
}

// The engine's parts answer without any HTTP request, and read a request's body only for a caller
// they have authorized: a page without the transfer's token cannot make them read 64 MiB.
TEST(Authorize, UploadPartsReadNoBodyForACallTheyRefuse) {
  testing::ManualClock clock;
  // The options keep a reference to the clock, which is therefore declared before the core and
  // outlives it.
  Options options{.preferences = std::make_shared<testing::MemoryPreferences>(), .clock = [&clock] { return clock.now(); }};
  applyDefaults(options);
  EngineCore core(std::move(options));
  // The sessions hold a reference to the core, and the upload parts are built on both. Locals are
  // destroyed in reverse order, so what is declared first here outlives its users.
  TransferSessions sessions(core);
  UploadStreams streams(core, sessions);
  PageUploads page(core, sessions, streams);
  FolderUploads folder(core, sessions, streams);
  ASSERT_EQ(sessions.bootstrap("t1", payloadFor("t1", "upload", clock.now())).status, 204);

  // Both readers below count into this, and nothing else does; any part that reads before
  // authorizing makes it non-zero.
  int bodiesRead = 0;
  const ManifestReader manifest = [&]() -> std::optional<std::string> {
    ++bodiesRead;
    return "{}";
  };
  const ChunkReader chunk = [&](std::int64_t) -> Answered<ChunkBody> {
    ++bodiesRead;
    return ChunkBody{.bytes = "x"};
  };
  // A TransferCall keeps only a reference to its context, so the context must outlive each call
  // built below.
  const base::Context& ctx = base::Context::background();
  for (const std::string token : {"", "token-of-t2"}) {
    const TransferCall call{.transferId = "t1", .token = token, .context = ctx};
    EXPECT_EQ(page.receiveManifest(call, manifest).status, 401) << token;
    EXPECT_EQ(page.receiveChunk(call, "0", chunk).status, 401) << token;
    EXPECT_EQ(folder.receiveFileManifest(call, manifest).status, 401) << token;
    EXPECT_EQ(folder.receiveFileChunk(call, "1", "0", chunk).status, 401) << token;
  }
  const TransferCall unknown{.transferId = "t9", .token = "token-of-t9", .context = ctx};
  EXPECT_EQ(page.receiveChunk(unknown, "0", chunk).status, 404);
  // Covers nine refused calls: four for each of the two bad tokens and one for the unknown id.
  EXPECT_EQ(bodiesRead, 0);
  core.transfers.closeAll();
}

TEST(Cancel, StopsATransferInFlightRecordsItAndLeavesFinishedOnesAlone) {
  TestBridge t;
  auto access = payloadFor("t-1", "upload", t.clock->now());
  access.batchId = "b-1";
  ASSERT_EQ(bootstrap(t, access).status, 204);
  {
    auto session = t.session("t-1");
    std::lock_guard lock(session->mu);
    // Puts the session in mid-transfer by hand, with values that show what cancelling keeps (bytes
    // moved, start time) and what it resets (the speed, from 50 to 0).
    session->status.state = std::string(kStateTransferring);
    session->status.transferredBytes = 100;
    session->status.speedBps = 50;
    session->status.startedAtMs = 1000;
  }
  const auto cancelled = t.call("POST", "t-1", "/cancel", "token-of-t-1");
  EXPECT_EQ(cancelled.status, 200);
  // The clock stands still in this test, so the completion time in the expected body is simply the
  // current time.
  const std::string completedAt = std::to_string(base::unixMillis(t.clock->now()));
  const std::string body = R"({"state":"cancelled","transferredBytes":100,"totalBytes":12345,"speedBps":0,)"
                           R"("filesTotal":3,"fileName":"report.pdf","startedAtMs":1000,"completedAtMs":)" +
                           completedAt + "}\n";
  EXPECT_EQ(cancelled.body, body);
  EXPECT_EQ(t.call("GET", "t-1", "/status", "token-of-t-1").body, body);
  EXPECT_TRUE(t.session("t-1")->stopped());
  // Matches message, transfer and batch as one piece of text, so the order of the log fields
  // matters here too.
  EXPECT_NE(t.log->text().find(R"("msg":"Quorin Rededez cancelled a transfer","transfer_id":"t-1","batch_id":"b-1")"),
            std::string::npos);
  EXPECT_EQ(t.bridge->transfers().cancelledReason("t-1", ""), "This transfer was stopped in Quorin Rededez.");

  // Cancelling again, or a finished transfer, changes nothing and records nothing.
  EXPECT_EQ(t.call("POST", "t-1", "/cancel", "token-of-t-1").body, body);
  ASSERT_EQ(bootstrap(t, payloadFor("t-2", "upload", t.clock->now())).status, 204);
  {
    auto session = t.session("t-2");
    std::lock_guard lock(session->mu);
    session->status.state = std::string(kStateCompleted);
  }
  const auto finished = t.status("t-2");
  // Cancelling a finished transfer still answers 200, but its status stays completed, its session
  // is not stopped and no cancel record is made.
  EXPECT_EQ(t.call("POST", "t-2", "/cancel", "token-of-t-2").status, 200);
  EXPECT_EQ(t.status("t-2"), finished);
  EXPECT_FALSE(t.session("t-2")->stopped());
  EXPECT_EQ(t.bridge->transfers().cancelledReason("t-2", ""), std::nullopt);
}

TEST(Cancel, FromAWindowNamesWhatItCannotFind) {
  TestBridge t;
  // The "lease:" prefix alone decides which error is given: even with nothing after it, the id is
  // looked up among the waiting web batches and not among the transfers.
  const struct {
    std::string id, error;
  } cases[] = {
      {"unknown", "no active transfer with this ID"},
      {"lease:", "no waiting web transfer with this ID"},
      {"lease:abc", "no waiting web transfer with this ID"},
  };
  for (const auto& c : cases) {
    auto cancelled = t.bridge->CancelTransfer(c.id);
    ASSERT_FALSE(cancelled) << c.id;
    EXPECT_EQ(cancelled.error().message(), c.error) << c.id;
  }
}

TEST(Cancel, ACancelledSessionRefusesANewBootstrapOnceItsRecordIsGone) {
  TestBridge t;
  // payloadFor adds an hour to the time it is given, so this credential lasts 4 hours. It is still
  // valid after the 2-hour advance below, and the refusal there cannot be put down to expiry.
  const auto access = payloadFor("t-1", "upload", t.clock->now() + 3h);
  ASSERT_EQ(bootstrap(t, access).status, 204);
  ASSERT_TRUE(t.bridge->CancelTransfer("t-1"));

  const auto recorded = bootstrap(t, access);
  EXPECT_EQ(recorded.status, 410);
  EXPECT_EQ(recorded.body, errorBody("This transfer was stopped in Quorin Rededez.", "transfer_cancelled"));

  // Two hours are enough for pruning to drop the cancel record. The wording then changes from "was
  // stopped" to "was cancelled", which shows that the second refusal comes from the session
  // itself.
  t.clock->advance(2h);
  t.bridge->transfers().pruneCancelTombstones();
  const auto own = bootstrap(t, access);
  EXPECT_EQ(own.status, 410);
  EXPECT_EQ(own.body, errorBody("This transfer was cancelled in Quorin Rededez.", "transfer_cancelled"));
  // The refused bootstrap did not replace the cancelled session with an idle one.
  EXPECT_EQ(t.status("t-1").state, kStateCancelled);
}

TEST(Close, StopsAndForgetsEverySession) {
  TestBridge t;
  ASSERT_EQ(bootstrap(t, payloadFor("t-1", "upload", t.clock->now())).status, 204);
  // Holding the session here keeps it alive after the bridge forgets it, so its stop can still be
  // checked.
  auto session = t.session("t-1");
  t.bridge->Close();
  // A second close must be harmless.
  t.bridge->Close();
  EXPECT_TRUE(session->stopped());
  EXPECT_EQ(t.call("GET", "t-1", "/status", "token-of-t-1").body, kNoSession);
}

}  // namespace
}  // namespace connectbridge
