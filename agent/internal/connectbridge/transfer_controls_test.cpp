// Pause, resume and the per-transfer speed limit: their refusals, and a browser upload to the
// reference storage agent that is held by a pause, released by resume and ended by a cancel.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/connectbridge/bridge_test_support.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/session_payload.h"
#include "tools/storage-agent/test_client.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::errorBody;
using testing::TestBridge;

// The messages are spelled out again here, so a changed wording in the controls fails these tests.
constexpr std::string_view kNoSession = "no active transfer with this ID";
constexpr std::string_view kNotMoving = "this transfer has not started moving bytes yet";
constexpr std::string_view kWrongState = "this transfer cannot be paused or resumed in its current state";

// The error text of a failed control, "" on success.
std::string outcome(const base::Status& status) { return status ? "" : status.error().message(); }

// Goes through the refusals in the order setPaused checks them: unknown ID, no limiter yet, wrong
// state.
TEST(TransferControls, RefuseWhatTheTransferCannotDoAndChangeNothing) {
  TestBridge t;
  ASSERT_EQ(t.bootstrapOffline("up", "upload"), 204);
  ASSERT_EQ(t.bootstrapOffline("down", "download"), 204);
  // The three lambdas share one signature, so they fit in one list and each refusal is checked on
  // every control.
  const auto controls = {
      std::function([&](const std::string& id) { return outcome(t.bridge->PauseTransfer(id)); }),
      std::function([&](const std::string& id) { return outcome(t.bridge->ResumeTransfer(id)); }),
      std::function([&](const std::string& id) { return outcome(t.bridge->SetTransferSpeedLimit(id, 1000)); }),
  };
  for (const auto& control : controls) {
    EXPECT_EQ(control("nobody"), kNoSession);
    // The transfer is idle, yet the answer is not the wrong-state one, because the missing limiter
    // is noticed first.
    EXPECT_EQ(control("up"), kNotMoving) << "no bytes have moved yet";
    EXPECT_EQ(control("down"), kNotMoving);
  }
  EXPECT_EQ(t.status("up").state, kStateIdle);

  // Once bytes move, pausing and resuming depend on the state; the speed limit does not.
  auto session = t.session("up");
  // Placed in the session by hand, so that the controls get past the limiter check and reach the
  // state check without a real upload.
  const auto limiter = std::make_shared<byteRateLimiter>();
  // Leaves out transferring and paused, the two states in which pausing and resuming are accepted.
  for (const std::string_view state : {kStateIdle, kStateQueued, kStateStarting, kStateRetrying, kStateCompleted,
                                       kStateFailed, kStateCancelled}) {
    {
      // The block releases the lock before the controls run, since they lock the same session
      // themselves.
      std::lock_guard lock(session->mu);
      session->uploadLimiter = limiter;
      session->status.state = std::string(state);
    }
    EXPECT_EQ(outcome(t.bridge->PauseTransfer("up")), kWrongState) << state;
    EXPECT_EQ(outcome(t.bridge->ResumeTransfer("up")), kWrongState) << state;
    EXPECT_EQ(t.status("up").state, state);
    EXPECT_EQ(outcome(t.bridge->SetTransferSpeedLimit("up", 5000)), "") << state;
  }
  EXPECT_EQ(limiter->getLimit(), 5000);
  EXPECT_EQ(limiter->heldCallers(), 0);
}

TEST(TransferControls, PauseResumeAndSpeedLimitActOnTheLimiterOfTheTransfersDirection) {
  TestBridge t;
  ASSERT_EQ(t.bootstrapOffline("down", "download"), 204);
  auto session = t.session("down");
  const auto own = std::make_shared<byteRateLimiter>();
  // With a limiter in both directions, a control that picked the wrong one would show: this one
  // must stay open and without a limit.
  const auto other = std::make_shared<byteRateLimiter>();
  {
    std::lock_guard lock(session->mu);
    session->downloadLimiter = own;
    session->uploadLimiter = other;
    session->status.state = std::string(kStateTransferring);
  }
  ASSERT_EQ(outcome(t.bridge->PauseTransfer("down")), "");
  ASSERT_EQ(outcome(t.bridge->PauseTransfer("down")), "") << "pausing a paused transfer changes nothing";
  EXPECT_EQ(t.status("down").state, kStatePaused);

  // Not raised in this test, so the held caller can get through only by the resume.
  base::Signal stop;
  std::promise<bool> passed;
  // Waits on another thread because the paused limiter blocks. The loop below makes sure it is
  // really held before the resume; otherwise it might arrive late and pass without ever having
  // waited.
  std::thread caller([&] { passed.set_value(own->wait(1, stop)); });
  while (own->heldCallers() != 1) std::this_thread::yield();
  EXPECT_TRUE(other->wait(1, stop)) << "only the download limiter is paused";

  ASSERT_EQ(outcome(t.bridge->ResumeTransfer("down")), "");
  caller.join();
  // True means the wait was let through.
  EXPECT_TRUE(passed.get_future().get());
  ASSERT_EQ(outcome(t.bridge->ResumeTransfer("down")), "") << "resuming a running transfer changes nothing";
  EXPECT_EQ(t.status("down").state, kStateTransferring);

  // Each pair is the limit set and the limit read back. A negative value reads back as 0, and 750
  // after 0 shows that a limit can be set again.
  for (const auto& [set, shown] : std::vector<std::pair<std::int64_t, std::int64_t>>{{2'000'000, 2'000'000},
                                                                                       {0, 0},
                                                                                       {750, 750},
                                                                                       {-1, 0}}) {
    ASSERT_EQ(outcome(t.bridge->SetTransferSpeedLimit("down", set)), "");
    EXPECT_EQ(own->getLimit(), shown) << set;
  }
  EXPECT_EQ(other->getLimit(), 0);
}

constexpr std::int64_t kChunkSize = 4096;

// A browser upload through the bridge's routes to the reference storage agent on loopback.
class PausedUpload : public ::testing::Test {
 protected:
  // The order matters: the agent is given the PKI folder, the payload needs the address of the
  // running agent, and the manifest request needs the session and token that the bootstrap brings.
  void SetUp() override {
    ASSERT_TRUE(testpki::writeTestPKI(pki_.path()));
    // Port 0 lets the system choose a free port; agent_->address() supplies the actual one for the
    // payload.
    auto agent = storageagent::AgentServer::start(
        {.listenAddress = "127.0.0.1:0", .pkiDir = pki_.path(), .dataDir = data_.path()});
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);

    auto payload = storageagent::assign({.dataDir = data_.path(),
                                         .pkiDir = pki_.path(),
                                         .address = agent_->address(),
                                         .transferId = "t-1",
                                         .operation = "upload",
                                         .path = "docs/held.bin",
                                         .chunkSizeBytes = kChunkSize},
                                        std::chrono::system_clock::now());
    ASSERT_TRUE(payload) << payload.error().message();
    token_ = payload->token;
    // The transfer ID in the path must equal the one in the payload, or handleSession answers 400.
    ASSERT_EQ(t_.serve("POST", "/v1/transfers/t-1/session", base::json::encode(*payload).value()).status, 204);
    const auto manifest = t_.call("PUT", "t-1", "/manifest", token_, base::json::encode(manifest_).value());
    ASSERT_EQ(manifest.status, 200) << manifest.body;
  }

  void TearDown() override {
    t_.bridge->Close();
    // TearDown also runs after a failed ASSERT in SetUp, when there may be no agent yet.
    if (agent_) agent_->close();
  }

  std::future<Answer> sendChunk(std::size_t index) {
    // launch::async starts the request on its own thread at once. A deferred one would not run
    // until get(), and waitUntilHeld would spin forever.
    return std::async(std::launch::async, [this, index] {
      const auto& chunk = manifest_.chunks->at(index);
      return t_.call("PUT", "t-1", "/chunks/" + std::to_string(index), token_,
                     bytes_.substr(static_cast<std::size_t>(chunk.offset), static_cast<std::size_t>(chunk.length)));
    });
  }

  std::shared_ptr<byteRateLimiter> limiter() {
    auto session = t_.session("t-1");
    // Guards only the copying of the pointer; the returned shared_ptr is used after the lock is
    // gone.
    std::lock_guard lock(session->mu);
    return session->uploadLimiter;
  }
  // Spins until exactly this many requests wait on the limiter. Both tests call it after a first
  // chunk and a successful pause, so the limiter exists by then.
  void waitUntilHeld(int callers) {
    while (limiter()->heldCallers() != callers) std::this_thread::yield();
  }

  // Members are destroyed in reverse order, so both folders outlive the agent that uses them.
  testsupport::TempDir pki_;
  testsupport::TempDir data_;
  std::unique_ptr<storageagent::AgentServer> agent_;
  TestBridge t_;
  std::string token_;
  const std::string bytes_ = storageagent::testclient::pattern(4 * kChunkSize, 11);
  // Must stay below bytes_, because members are initialized in the order of declaration and this
  // one reads it. The content is 4 * 4096 = 16384 bytes.
  const transfer::Manifest manifest_ = storageagent::testclient::manifestOf(bytes_, "docs/held.bin", kChunkSize);
};

// A generous bound for answers that must come without further input; never reached when it works.
constexpr auto kAnswerBound = 30s;

TEST_F(PausedUpload, PauseHoldsChunkRequestsAndResumeReleasesThem) {
  // Bytes must have moved first, as a pause is refused while the transfer is idle.
  ASSERT_EQ(sendChunk(0).get().status, 204);

  ASSERT_EQ(outcome(t_.bridge->PauseTransfer("t-1")), "");
  auto held1 = sendChunk(1);
  auto held2 = sendChunk(2);
  // Without this the checks below could run before the two requests arrive, and would then prove
  // nothing about holding them.
  waitUntilHeld(2);
  EXPECT_EQ(t_.status("t-1").state, kStatePaused);
  // Only chunk 0 counts: 4096 bytes, not the 12288 that three chunks would make.
  EXPECT_EQ(t_.status("t-1").transferredBytes, kChunkSize);
  EXPECT_EQ(t_.session("t-1")->upload->usage().pending, 0u) << "held bytes are not forwarded";

  ASSERT_EQ(outcome(t_.bridge->ResumeTransfer("t-1")), "");
  ASSERT_EQ(held1.wait_for(kAnswerBound), std::future_status::ready);
  ASSERT_EQ(held2.wait_for(kAnswerBound), std::future_status::ready);
  EXPECT_EQ(held1.get().status, 204);
  EXPECT_EQ(held2.get().status, 204);
  EXPECT_EQ(t_.status("t-1").state, kStateTransferring);

  // The last chunk goes in after the resume and completes the content, so the stored file can be
  // compared with all of bytes_.
  ASSERT_EQ(sendChunk(3).get().status, 204);
  EXPECT_EQ(t_.call("POST", "t-1", "/complete", token_).status, 204);
  auto stored = base::readFile(storageagent::DataFolder(data_.path()).fileFor("docs/held.bin"));
  EXPECT_EQ(stored.value_or("<missing>"), bytes_);
}

TEST_F(PausedUpload, CancellingAPausedUploadEndsItsHeldChunkRequestsAtOnce) {
  ASSERT_EQ(sendChunk(0).get().status, 204);
  ASSERT_EQ(outcome(t_.bridge->PauseTransfer("t-1")), "");
  std::vector<std::future<Answer>> held;
  for (std::size_t i = 1; i < 4; ++i) held.push_back(sendChunk(i));
  waitUntilHeld(3);

  // No resume follows in this test, so the held requests can end only through the cancel.
  ASSERT_TRUE(t_.bridge->CancelTransfer("t-1"));
  for (auto& answer : held) {
    ASSERT_EQ(answer.wait_for(kAnswerBound), std::future_status::ready) << "a cancel must not wait for a resume";
    const Answer got = answer.get();
    // Held requests must report the cancellation itself, as 410 with its own error code, and not a
    // general failure.
    EXPECT_EQ(got.status, 410);
    EXPECT_EQ(got.body, errorBody("This transfer was cancelled in Quorin Rededez.", "transfer_cancelled"));
  }
  // The session can still be looked up here, since CancelTransfer marks it cancelled but leaves it
  // in the map.
  EXPECT_EQ(limiter()->heldCallers(), 0);
  const auto status = t_.status("t-1");
  EXPECT_EQ(status.state, kStateCancelled);
  EXPECT_EQ(status.transferredBytes, kChunkSize) << "no held chunk was counted";
}

}  // namespace
}  // namespace connectbridge
