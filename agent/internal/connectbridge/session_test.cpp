/*
 * Checks the status encoding, the transition rules and the stopping behaviour of a session without
 * any real stream or connection. Sessions are built directly in the state a test needs, then
 * driven through their methods with fixed times, so stamped values can be compared exactly. Tests
 * that call a Locked method take the session's mutex first, and release it before using the
 * accessors that lock it themselves.
 */
#include "agent/internal/connectbridge/session.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace connectbridge {
namespace {

using namespace std::chrono_literals;

// The state is planted through the constructor, so no transition check runs and no observer hears
// of it. Credentials, batch and folder root stay empty.
std::shared_ptr<bridgeSession> sessionIn(std::string_view state) {
  transferStatus status;
  status.state = std::string(state);
  return std::make_shared<bridgeSession>(transfer::ConnectCredentials{}, status, transferBatch{}, "", false);
}

// Every field set, so that a test sees which ones a change keeps.
transferStatus fullStatus(std::string_view state) {
  // The values are all non-zero or non-empty, so optional keys appear in the JSON and a field that
  // was reset differs from one that was kept.
  return transferStatus{.state = std::string(state),
                        .transferredBytes = 10,
                        .totalBytes = 20,
                        .speedBps = 1.5,
                        .folderInFlightBytes = 3,
                        .filesCompleted = 1,
                        .filesFailed = 2,
                        .filesTotal = 4,
                        .error = "e",
                        .savedPath = "/s",
                        .revealPath = "/r",
                        .fileName = "f",
                        .startedAtMs = 5,
                        .completedAtMs = 6,
                        .warning = "w",
                        .attempt = 2,
                        .maxAttempts = 3,
                        .nextRetryAtMs = 7};
}

// The comparison is on the encoded text, so reordering jsonFields fails it too. transferredBytes,
// totalBytes and speedBps lack kOmitEmpty and must appear even at zero.
TEST(TransferStatus, LeavesOutZeroOptionalKeysAndKeepsTheOrder) {
  EXPECT_EQ(base::json::encode(transferStatus{.state = "idle"}).value(),
            R"({"state":"idle","transferredBytes":0,"totalBytes":0,"speedBps":0})");
  EXPECT_EQ(base::json::encode(fullStatus(kStateRetrying)).value(),
            R"({"state":"retrying","transferredBytes":10,"totalBytes":20,"speedBps":1.5,"folderInFlightBytes":3,)"
            R"("filesCompleted":1,"filesFailed":2,"filesTotal":4,"error":"e","savedPath":"/s","revealPath":"/r",)"
            R"("fileName":"f","startedAtMs":5,"completedAtMs":6,"warning":"w","attempt":2,"maxAttempts":3,)"
            R"("nextRetryAtMs":7})");
}

TEST(TransferStates, OnlyCompletedFailedAndCancelledAreFinished) {
  // Together the two loops cover all nine state names; a new state has to be added to one of them.
  for (const auto state : {kStateIdle, kStateQueued, kStateStarting, kStateTransferring, kStatePaused, kStateRetrying}) {
    EXPECT_FALSE(isFinishedState(state)) << state;
  }
  for (const auto state : {kStateCompleted, kStateFailed, kStateCancelled}) EXPECT_TRUE(isFinishedState(state)) << state;
}

TEST(Transitions, NothingLeavesCancelledNothingReturnsToIdleOnlyMovingBytesPause) {
  // The table pairs permitted moves with refused ones. "cancelled" to itself is allowed by the
  // equality check, while "starting" to "paused" fails because only "transferring" may pause.
  const struct {
    std::string_view from, to;
    bool allowed;
  } cases[] = {
      {kStateIdle, kStateQueued, true},           {kStateQueued, kStateStarting, true},
      {kStateStarting, kStateTransferring, true}, {kStateTransferring, kStatePaused, true},
      {kStatePaused, kStateTransferring, true},   {kStateTransferring, kStateRetrying, true},
      {kStateRetrying, kStateQueued, true},       {kStateFailed, kStateStarting, true},
      {kStateCompleted, kStateTransferring, true}, {kStatePaused, kStateCancelled, true},
      {kStateCancelled, kStateCancelled, true},   {kStateCancelled, kStateTransferring, false},
      {kStateCancelled, kStateQueued, false},     {kStateTransferring, kStateIdle, false},
      {kStateFailed, kStateIdle, false},          {kStateStarting, kStatePaused, false},
      {kStateQueued, kStatePaused, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAllowedTransition(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(Transitions, StampTheTimesAndTellTheObserverOfEveryChangeOfState) {
  std::vector<TransferTransition> heard;
  transfer::ConnectCredentials creds;
  creds.TransferID = "t-1";
  // The observer runs while session.mu is held; this one only appends to a local vector and takes
  // no lock.
  bridgeSession session(creds, transferStatus{.state = "idle"}, transferBatch{}, "", false,
                        [&](const TransferTransition& change) { heard.push_back(change); });
  const base::Time at{std::chrono::milliseconds(1000)};
  // Held to the end of the test, so the checks read session.status directly: currentStatus() would
  // lock mu again. The lock is declared after the session and so is released before the session's
  // destructor takes mu.
  std::lock_guard lock(session.mu);

  EXPECT_TRUE(session.moveToLocked(kStateTransferring, at));
  EXPECT_EQ(session.status.startedAtMs, 1000);
  // The copied status already carries 1000, so the later time of 6000 is not stamped over it.
  EXPECT_TRUE(session.moveToLocked(kStateTransferring, at + 5s));  // no change of state, no event
  EXPECT_EQ(session.status.startedAtMs, 1000);
  // setStatusLocked replaces the whole status, so the start time must be given again; with zero
  // there, no completion time would be stamped. The expected value is 1000 + 2000 = 3000.
  EXPECT_TRUE(session.setStatusLocked(transferStatus{.state = "failed", .error = "boom", .startedAtMs = 1000}, at + 2s));
  EXPECT_EQ(session.status.completedAtMs, 3000);
  EXPECT_TRUE(session.setStatusLocked(transferStatus{.state = "completed", .completedAtMs = 42}, at + 3s));
  EXPECT_EQ(session.status.completedAtMs, 42);  // a time the status carries stands
  // Cancelling is allowed even from "completed". The next move is then refused and leaves the
  // state as it was.
  session.markSessionCancelledLocked("stopped", at + 4s);
  EXPECT_FALSE(session.moveToLocked(kStateTransferring, at + 5s));
  EXPECT_EQ(session.status.state, kStateCancelled);

  // Four events for six attempted moves: the repeated "transferring" changes no state and the move
  // out of "cancelled" is refused. Each error is that of the new status, so "completed" reports
  // none.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"idle", "transferring", ""}, {"transferring", "failed", "boom"}, {"failed", "completed", ""},
      {"completed", "cancelled", "stopped"}};
  // Stops the test on a mismatch, since the loop indexes expected by the positions in heard.
  ASSERT_EQ(heard.size(), expected.size());
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].transferId, "t-1");
    EXPECT_EQ(std::tie(heard[i].from, heard[i].to, heard[i].error), expected[i]) << i;
  }
}

TEST(MarkCancelled, KeepsWhatTheTransferWasAndStopsIt) {
  auto session = sessionIn(kStateTransferring);
  // Written straight into the field, past setStatusLocked, so the start time of 5 and completion
  // time of 6 are exactly those of fullStatus.
  session->status = fullStatus(kStateTransferring);
  const base::Time at = base::Time(std::chrono::milliseconds(1'700'000'000'123));
  {
    // The scope ends the lock before stopped(), stopSignal() and currentStatus(), which each take
    // mu.
    std::lock_guard lock(session->mu);
    session->markSessionCancelledLocked("why", at);
  }
  EXPECT_TRUE(session->stopped());
  EXPECT_TRUE(session->stopSignal().closed());
  // Equality covers every field, so those not named here must be back at their defaults: speed,
  // in-flight bytes, paths, warning and the retry fields. The start time 5 is kept, while
  // completion moves from 6 to the time of the cancel.
  EXPECT_EQ(session->currentStatus(), (transferStatus{.state = "cancelled",
                                                      .transferredBytes = 10,
                                                      .totalBytes = 20,
                                                      .filesCompleted = 1,
                                                      .filesFailed = 2,
                                                      .filesTotal = 4,
                                                      .error = "why",
                                                      .fileName = "f",
                                                      .startedAtMs = 5,
                                                      .completedAtMs = 1'700'000'000'123}));
  EXPECT_EQ(session->sessionCancelled(), "why");
}

TEST(MarkCancelled, WithoutAReasonPagesGetTheBridgesOwn) {
  auto session = sessionIn(kStateIdle);
  // A session that is not cancelled yields no reason at all, as opposed to an empty one.
  EXPECT_EQ(session->sessionCancelled(), std::nullopt);
  {
    std::lock_guard lock(session->mu);
    session->markSessionCancelledLocked("", base::Time{});
  }
  // The stored error stays empty; the default text is put in only when sessionCancelled() is
  // asked.
  EXPECT_EQ(session->currentStatus().error, "");
  EXPECT_EQ(session->sessionCancelled(), "This transfer was cancelled in Quorin Rededez.");
}

TEST(MarkQueued, WaitsUnlessCancelledOrStopped) {
  for (const auto state : {kStateIdle, kStateStarting, kStateRetrying, kStateFailed, kStateCompleted}) {
    auto session = sessionIn(state);
    session->status = fullStatus(state);
    EXPECT_TRUE(session->markQueued(base::Time{})) << state;
    // Only the speed and the next retry time are cleared. Byte counts, error, attempt numbers and
    // both times pass through unchanged, even from "failed" or "completed".
    auto expected = fullStatus(kStateQueued);
    expected.speedBps = 0;
    expected.nextRetryAtMs = 0;
    EXPECT_EQ(session->currentStatus(), expected) << state;
  }
  auto cancelled = sessionIn(kStateCancelled);
  EXPECT_FALSE(cancelled->markQueued(base::Time{}));
  EXPECT_EQ(cancelled->currentStatus().state, kStateCancelled);

  // "retrying" may normally move to "queued", so this refusal can come only from the stop flag.
  // closeLocked leaves the state itself alone.
  auto stopped = sessionIn(kStateRetrying);
  {
    std::lock_guard lock(stopped->mu);
    stopped->closeLocked();
  }
  EXPECT_FALSE(stopped->markQueued(base::Time{}));
  EXPECT_EQ(stopped->currentStatus().state, kStateRetrying);
}

TEST(StopContext, EndsWhenTheSessionStopsOrTheParentEnds) {
  auto session = sessionIn(kStateIdle);
  auto parent = base::withCancel(base::Context::background());
  // Three guards on one session: one ended by its parent, one by the stop, and one cancelled
  // beforehand so that it is already unhooked when the stop comes.
  auto byParent = session->stopContext(parent);
  auto byStop = session->stopContext(base::Context::background());
  auto finished = session->stopContext(base::Context::background());
  finished->cancel();

  parent.cancel();
  EXPECT_TRUE(byParent->context().done().closed());
  // Ending one guard's parent must not reach another guard of the same session.
  EXPECT_FALSE(byStop->context().done().closed());

  {
    // Scoped because stopContext, called again below, locks mu through stopSignal().
    std::lock_guard lock(session->mu);
    session->closeLocked();
    session->closeLocked();  // closing twice is harmless
  }
  EXPECT_TRUE(byStop->context().done().closed());
  // A stop reads as an ordinary cancellation to whoever waits on the context.
  EXPECT_EQ(byStop->context().err()->message(), "context canceled");

  // A step that starts after the stop ends at once.
  EXPECT_TRUE(session->stopContext(base::Context::background())->context().done().closed());
}

TEST(DisplayName, IsThePathsLastElement) {
  // Covers a nested path, a bare name without a slash, a trailing slash that must be dropped, and
  // an empty path, which stays empty.
  const struct {
    std::string path, name;
  } cases[] = {{"a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"a/folder/", "folder"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(displayName(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace connectbridge
