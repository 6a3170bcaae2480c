/*
 * Checks which errors may be retried and how the retry loop runs a transfer to its end. Tables of
 * errors cover the two classifiers. The loop tests share a fixture with a real queue, a logger
 * that writes to memory, editable preferences and a clock whose sleeps return at once; attempts
 * are lambdas with fixed outcomes. The sleep hook runs in the middle of a retry delay, which is
 * where tests look at the shown status, probe the queue or cancel. The last tests call the wait
 * step directly, once with the real clock.
 */
#include "agent/internal/connectbridge/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "agent/internal/connectbridge/retry_basics.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Kind;

struct Case {
  const char* name;
  Error error;
  bool retryable;
};

TEST(IsRetryableTransferError, FinalWordsThenKindsThenRetryWords) {
  // Several errors matched by kind or errno have texts without a retry word ("quiet", "gone",
  // "boom"), so the text cannot make them pass. Some of the false cases pair a final word with a
  // retry word or kind, as "connection denied" does, which pins the order of the checks. "disk
  // full" matches nothing and is not retried.
  const std::vector<Case> cases = {
      {"plain network text", Error("dial agent: connection reset by peer"), true},
      {"retry word in upper case", Error("write chunk 3: Unexpected EOF"), true},
      {"assignment not ready", Error("the agent says the assignment is not ready"), true},
      {"QUIC idle timeout, wrapped", base::wrap("upload", Error("quiet").withKind(Kind::QuicIdleTimeout)), true},
      {"QUIC application close", Error("peer went away").withKind(Kind::QuicApplicationClose), true},
      {"end of stream", Error("short read").withKind(Kind::EndOfStream), true},
      {"closed connection", base::wrap("send", Error("gone").withKind(Kind::ClosedConnection)), true},
      {"deadline of a context", base::deadlineExceededError(), true},
      {"errno of a failed socket call", base::wrap("send", Error("boom").withErrno(EHOSTUNREACH)), true},
      {"system error by errno", Error::fromErrno(EPIPE), true},
      {"final word beats retry word", Error("connection denied"), false},
      {"final word beats kind", Error("permission problem").withKind(Kind::ConnectionReset), false},
      {"final word in upper case", Error("TOKEN expired"), false},
      {"token anywhere", Error("network error while refreshing the token"), false},
      {"path outside the folder", Error("stream path is outside the folder"), false},
      {"too many", Error("too many open streams"), false},
      {"permanent, wrapped", base::wrap("download", permanentError(Error("connection reset"))), false},
      {"assignment gone after all dial tries", assignmentGoneError(20, Error("assignment is not ready")), false},
      {"cancelled context", base::wrap("dial agent", base::cancelledError()), false},
      {"unknown failure", Error("disk full"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRetryableTransferError(c.error), c.retryable) << c.name << ": " << c.error.message();
  }
  EXPECT_FALSE(isRetryableTransferError(nullptr));
}

TEST(IsDialRetryable, OnlyTheWayToTheAgentAndAMissingAssignment) {
  // The refused certificate has "handshake" in its text, a retry word, and is final just because
  // of its kind.
  const std::vector<Case> cases = {
      {"connection refused", base::wrap("dial agent", Error::fromErrno(ECONNREFUSED)), true},
      {"handshake timeout", base::wrap("dial agent", Error("slow").withKind(Kind::QuicHandshakeTimeout)), true},
      {"assignment not ready", Error("assignment is not ready"), true},
      {"assignment gone, by kind", errAssignmentGone(), true},
      {"certificate refused", base::wrap("dial agent", Error("TLS handshake failed").withKind(Kind::Permanent)), false},
      {"credential expired", Error("connect credentials have expired"), false},
      {"manifest refused here", base::wrap("validate upload manifest", Error("chunk 2 overlaps")), false},
      {"any other answer of the agent", Error("agent rejected upload"), false},
      {"cancelled", base::wrap("dial agent", base::cancelledError()), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDialRetryable(c.error), c.retryable) << c.name << ": " << c.error.message();
  }
}

// ---- The run loop, on a fake session ----

struct FakeStatus {
  std::string state;
  std::int64_t transferredBytes = 0;
  std::int64_t totalBytes = 0;
  // speedBps and savedPath are fields the retry does not carry over; the tests set them to see
  // them cleared.
  double speedBps = 0;
  std::string error;
  std::string savedPath;
  std::string fileName;
  std::int64_t startedAtMs = 0;
  std::string warning;
  std::int64_t attempt = 0;
  std::int64_t maxAttempts = 0;
  std::int64_t nextRetryAtMs = 0;
};

struct FakeSession {
  std::mutex mu;
  FakeStatus status;
  struct {
    std::optional<base::Time> TokenExpiresAt;
  } creds;
  base::Signal stop;
  base::Signal queued;

  // The loop takes its copy once at the start, so a later close must show through copies of the
  // signal.
  base::Signal stopSignal() { return stop; }
  void markQueued(base::Time) {
    std::lock_guard lock(mu);
    status.state = "queued";
    // Lets another thread wait until the run is really queued.
    queued.close();
  }
  // Takes no lock: the caller already holds mu, and locking a std::mutex twice on one thread is
  // undefined behaviour.
  bool setStatusLocked(FakeStatus next, base::Time) {
    status = std::move(next);
    return true;
  }
  FakeStatus currentStatus() {
    std::lock_guard lock(mu);
    return status;
  }
  void cancel() {
    // Status and stop change under one lock, so waitForRetry, which tests both under mu, cannot
    // show "retrying" over a cancelled session.
    std::lock_guard lock(mu);
    status = FakeStatus{.state = "cancelled"};
    stop.close();
  }
};

class CaptureWriter final : public connectlog::Writer {
 public:
  base::Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    return bytes.size();
  }
  std::string taken() {
    std::lock_guard lock(mu);
    return text;
  }

 private:
  std::mutex mu;
  std::string text;
};

// attempts counts the first one too: 3 means one attempt and up to two retries.
connectprefs::Preferences retries(bool enabled, std::int64_t attempts, std::int64_t intervalSeconds) {
  connectprefs::Preferences p;
  p.retryEnabled = enabled;
  p.retryAttempts = attempts;
  p.retryIntervalSeconds = intervalSeconds;
  return p;
}

// A bridge around the run loop: queue, preferences, log and a clock whose sleeps return at once
// (after running onSleep, which sees the session as it is during the wait).
class RunLoop : public ::testing::Test {
 protected:
  // Refers to the fixture's own members, so a test may change preferences or onSleep after this
  // call and the loop still sees the change.
  RetryEnvironment env() {
    return RetryEnvironment{
        .queue = queue,
        .loadPreferences = [this]() -> base::Result<connectprefs::Preferences> {
          if (!preferences) return base::fail("read preferences: broken file");
          return *preferences;
        },
        .logger = logger,
        .clock = {.now = [this] { return now; },
                  .sleep =
                      [this](const base::Signal& stop, std::chrono::nanoseconds duration) {
                        sleeps.push_back(duration);
                        // The hook runs before the stop check, so a cancel made in it ends this
                        // very sleep; time moves just when the sleep runs out.
                        if (onSleep) onSleep();
                        if (stop.closed()) return false;
                        now += duration;
                        return true;
                      }},
    };
  }

  // Runs the loop with attempts that all end as `outcome`; the statuses finish received.
  std::vector<FakeStatus> run(AttemptOutcome<FakeStatus> outcome) {
    // Keeps each status passed to finish, so a second call would show up as a second element.
    std::vector<FakeStatus> finished;
    runWithRetry(
        env(), "t-1", session,
        [&](int n, int max) {
          attempts.emplace_back(n, max);
          return outcome;
        },
        [&](FakeStatus status) { finished.push_back(std::move(status)); });
    return finished;
  }

  transferQueue queue;
  std::optional<connectprefs::Preferences> preferences = retries(true, 3, 30);
  // Must stay above logger, which is initialised from it; members are built in declaration order.
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  connectlog::Logger logger{log, std::make_shared<connectlog::LevelVar>()};
  base::Time now = base::parseRFC3339("2024-03-01T12:00:00Z").value();
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> onSleep;
  FakeSession session;
  std::vector<std::pair<int, int>> attempts;
};

// Each value set here differs from its field's default, so a field lost or wrongly kept on the way
// to "retrying" becomes visible.
const AttemptOutcome<FakeStatus> kRetryableFailure{
    .status = {.state = "failed", .transferredBytes = 10, .totalBytes = 100, .speedBps = 5, .error = "read chunk: EOF",
               .savedPath = "/tmp/x", .fileName = "x.bin", .startedAtMs = 7, .warning = "low disk"},
    .retryable = true,
};

TEST_F(RunLoop, RetriesUntilTheLastAllowedAttemptThenGivesUp) {
  // With a single slot, a run that kept it while waiting would leave the probe below ungranted.
  queue.configure(true, 1);
  std::vector<FakeStatus> shownWhileWaiting;
  onSleep = [&] {
    shownWhileWaiting.push_back(session.currentStatus());
    // No slot is held between attempts.
    auto other = queue.enqueue();
    EXPECT_TRUE(queue.isGranted(*other));
    queue.withdraw(*other);
  };
  const auto finished = run(kRetryableFailure);

  EXPECT_EQ(attempts, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].state, "failed");
  EXPECT_EQ(finished[0].error, "read chunk: EOF (gave up after 3 attempts)");
  // Three attempts have two gaps; no sleep follows the last failure.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{30s, 30s}));
  ASSERT_EQ(shownWhileWaiting.size(), 2u);
  const std::int64_t startMs = base::unixMillis(base::parseRFC3339("2024-03-01T12:00:00Z").value());
  for (int i = 0; i < 2; ++i) {
    const FakeStatus& s = shownWhileWaiting[i];
    EXPECT_EQ(s.state, "retrying");
    EXPECT_EQ(s.attempt, i + 2);
    EXPECT_EQ(s.maxAttempts, 3);
    // The clock moves 30 s with each sleep: the first retry is due at +30,000 ms, and the second,
    // planned after that sleep, at +60,000 ms.
    EXPECT_EQ(s.nextRetryAtMs, startMs + (i + 1) * 30'000);
    EXPECT_EQ(s.error, "read chunk: EOF");
    EXPECT_EQ(s.fileName, "x.bin");
    EXPECT_EQ(s.totalBytes, 100);
    EXPECT_EQ(s.transferredBytes, 10);
    EXPECT_EQ(s.startedAtMs, 7);
    EXPECT_EQ(s.warning, "low disk");
    EXPECT_EQ(s.speedBps, 0) << "fields the retry does not keep are cleared";
    EXPECT_EQ(s.savedPath, "");
  }
  const std::string logged = log->taken();
  EXPECT_NE(logged.find(R"("msg":"Quorin Rededez will retry a failed transfer","transfer_id":"t-1","attempt":1,)"
                        R"("next_attempt":2,"max_attempts":3,"retry_in_s":30,"error":"read chunk: EOF"})"),
            std::string::npos)
      << logged;
}

// Each case ends after one attempt, for a different reason. The success case, though marked
// retryable, ends because its state is not "failed".
TEST_F(RunLoop, EndsAtOnceWhenRetriesCannotHelp) {
  const struct {
    const char* name;
    std::optional<connectprefs::Preferences> preferences;
    AttemptOutcome<FakeStatus> outcome;
    int maxAttempts;  // what the attempt is told
    std::string finalError;
  } cases[] = {
      {"retries off", retries(false, 3, 30), kRetryableFailure, 0, "read chunk: EOF"},
      {"a single attempt allowed", retries(true, 1, 30), kRetryableFailure, 1, "read chunk: EOF"},
      {"preferences unreadable", std::nullopt, kRetryableFailure, 0, "read chunk: EOF"},
      {"failure not retryable", retries(true, 3, 30), {.status = {.state = "failed", .error = "denied"}}, 3, "denied"},
      {"success", retries(true, 3, 30), {.status = {.state = "completed"}, .retryable = true}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    preferences = c.preferences;
    attempts.clear();
    const auto finished = run(c.outcome);
    EXPECT_EQ(attempts, (std::vector<std::pair<int, int>>{{1, c.maxAttempts}}));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].state, c.outcome.status.state);
    EXPECT_EQ(finished[0].error, c.finalError);
    // The limit reaches the attempt as an argument; the loop does not write it into a status it
    // ends with.
    EXPECT_EQ(finished[0].attempt, 0);
    EXPECT_EQ(finished[0].maxAttempts, 0);
  }
  // Not cleared between the cases, so this covers them all.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(RunLoop, CredentialMustOutliveTheNextAttemptByMoreThanFiveSeconds) {
  const std::string notRetried =
      "read chunk: EOF (not retried: this transfer's access expires before the next attempt - start it again "
      "from the portal)";
  // Seconds are counted from the due time, now + 30 s. Exactly 5 is refused because the check is
  // expiry <= due + 5 s; a credential without an expiry does not block the retry.
  const struct {
    std::optional<std::chrono::seconds> expiresAfterDue;
    bool retried;
  } cases[] = {{4s, false}, {5s, false}, {6s, true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresAfterDue ? c.expiresAfterDue->count() : -1);
    FakeSession fake;
    if (c.expiresAfterDue) fake.creds.TokenExpiresAt = now + 30s + *c.expiresAfterDue;
    const auto decision = retryDelay(env(), fake, 1, kRetryableFailure.status);
    EXPECT_EQ(decision.retry, c.retried);
    EXPECT_EQ(decision.status.state, c.retried ? "retrying" : "failed");
    EXPECT_EQ(decision.status.error, c.retried ? "read chunk: EOF" : notRetried);
  }
}

TEST_F(RunLoop, CancelDuringTheRetryDelayEndsWithTheSessionsStatus) {
  // The cancel lands after "retrying" is shown and the slot released; the sleep then returns
  // false, and the loop reports the session's status, not the attempt's.
  onSleep = [&] { session.cancel(); };
  const auto finished = run(kRetryableFailure);
  EXPECT_EQ(attempts.size(), 1u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].state, "cancelled");
}

TEST_F(RunLoop, AStoppedAttemptIsNotRetried) {
  std::vector<FakeStatus> finished;
  runWithRetry(
      env(), "t-1", session,
      [&](int, int) {
        // Stop closes while the attempt runs, so the loop ends before planning and passes on the
        // attempt's own "failed", not the session's "cancelled".
        session.cancel();
        return kRetryableFailure;
      },
      [&](FakeStatus status) { finished.push_back(std::move(status)); });
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].state, "failed");
  EXPECT_TRUE(sleeps.empty());
}

// The next transfer in line gets the slot only once this one's status says what comes next: its
// final status, or "retrying"; until then a probe that asks for the slot waits.
TEST_F(RunLoop, TheSlotPassesOnOnlyAfterTheStatusSaysWhatComesNext) {
  queue.configure(true, 1);
  // A waiting probe must leave the line again and a granted one must give the slot back, or the
  // check itself would change what comes after.
  const auto slotFree = [&] {
    auto probe = queue.enqueue();
    const bool granted = queue.isGranted(*probe);
    queue.withdraw(*probe);
    return granted;
  };
  std::vector<bool> freeWhileRetrying;
  onSleep = [&] { freeWhileRetrying.push_back(slotFree()); };
  std::vector<bool> freeAtFinish;
  // The second outcome has an empty state, which is not "failed", so it ends the run.
  runWithRetry(
      env(), "t-1", session, [&](int n, int) { return n < 2 ? kRetryableFailure : AttemptOutcome<FakeStatus>{}; },
      [&](FakeStatus) { freeAtFinish.push_back(slotFree()); });
  EXPECT_EQ(freeWhileRetrying, std::vector<bool>{true}) << "a transfer waiting to try again holds no slot";
  // finish runs while the loop's slot object is still alive; the slot is free once runWithRetry
  // has returned.
  EXPECT_EQ(freeAtFinish, std::vector<bool>{false});
  EXPECT_TRUE(slotFree());
}

TEST_F(RunLoop, StopWhileWaitingForASlotEndsWithoutAnAttempt) {
  queue.configure(true, 1);
  // Not withdrawn during the test, so the run cannot get the only slot.
  auto holder = queue.enqueue();
  std::vector<FakeStatus> finished;
  std::thread runner([&] { finished = run(kRetryableFailure); });
  // Without this wait the cancel could come before the run is in line.
  session.queued.wait();
  EXPECT_EQ(session.currentStatus().state, "queued");
  session.cancel();
  runner.join();
  EXPECT_TRUE(attempts.empty());
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].state, "cancelled");
}

// Each session meets just one of the two conditions: a cancelled state with an open stop, then a
// closed stop with another state. Either alone must prevent both the status change and the sleep.
TEST(WaitForRetry, LeavesAStoppedOrCancelledSessionAlone) {
  const FakeStatus retrying{.state = "retrying", .attempt = 2};
  int slept = 0;
  const RetryClock clock{.now = [] { return base::Time{}; },
                         .sleep = [&](const base::Signal&, std::chrono::nanoseconds) {
                           ++slept;
                           return true;
                         }};
  FakeSession cancelled;
  cancelled.status.state = "cancelled";
  EXPECT_FALSE(waitForRetry(cancelled, retrying, clock));
  EXPECT_EQ(cancelled.status.state, "cancelled");

  FakeSession stopped;
  stopped.status.state = "failed";
  stopped.stop.close();
  EXPECT_FALSE(waitForRetry(stopped, retrying, clock));
  EXPECT_EQ(stopped.status.state, "failed");
  EXPECT_EQ(slept, 0);
}

TEST(WaitForRetry, RealClockWakesOnStop) {
  FakeSession session;
  session.status.state = "failed";
  const auto due = std::chrono::system_clock::now() + 24h;
  const FakeStatus retrying{.state = "retrying", .nextRetryAtMs = base::unixMillis(due)};
  bool ranOut = true;
  std::thread waiter([&] { ranOut = waitForRetry(session, retrying, RetryClock::real()); });
  // May close before the waiter even starts; both orders give false. A sleep deaf to stop would
  // hold the join for a day.
  session.stop.close();
  waiter.join();
  EXPECT_FALSE(ranOut);
}

}  // namespace
}  // namespace connectbridge
