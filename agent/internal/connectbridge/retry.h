#pragma once

// The run loop of transfers that the bridge drives by itself (downloads, uploads of a chosen
// file): take a slot, run one attempt, and after a failure that another attempt could cure show
// "retrying" and try again after the user's interval, while the transfer's access is still valid.
//
// The loop is generic over the session and status types so that it can be tested with small
// fakes. A Session offers:
//   std::mutex mu;                              guards status and creds
//   Status status;                              the shown status
//   creds.TokenExpiresAt                        std::optional<base::Time>, read under mu
//   base::Signal stopSignal();                  closed when all work must end
//   void/bool markQueued(base::Time now);       shows "queued" while waiting for a slot
//   bool setStatusLocked(Status, base::Time);   the status change, under mu
//   Status currentStatus();                     a copy taken under mu
// and a Status has the transfer status fields state, error, fileName, totalBytes,
// transferredBytes, startedAtMs, warning, attempt, maxAttempts and nextRetryAtMs.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/time.h"
#include "agent/internal/connectbridge/transfer_queue.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/connectprefs/prefs.h"

namespace connectbridge {

// A next attempt is only worth it when the credential outlives its start by more than this.
inline constexpr auto kRetryExpiryMargin = std::chrono::seconds(5);

// Whether a failed attempt may be tried again. Texts that name causes waiting cannot cure
// ("denied", "token", "not found", ...) are final even on a network error; then network failures
// (by kind, errno or text) are retryable; permanent errors and cancellations never are.
bool isRetryableTransferError(const base::Error& error);
// No error: false.
bool isRetryableTransferError(const base::Error* error);

// Wall time and stop-aware sleeping; tests replace both.
struct RetryClock {
  std::function<base::Time()> now;
  // Sleeps for the duration unless stop closes first; true when the duration ran out.
  std::function<bool(const base::Signal& stop, std::chrono::nanoseconds duration)> sleep;

  static RetryClock real();
};

// What the run loop uses of the bridge.
struct RetryEnvironment {
  transferQueue& queue;
  std::function<base::Result<connectprefs::Preferences>()> loadPreferences;
  connectlog::Logger& logger;
  RetryClock clock = RetryClock::real();
};

// The outcome of one attempt: its final status and whether its failure may be retried.
template <class Status>
struct AttemptOutcome {
  Status status;
  bool retryable = false;
};

// The status to show after a failed attempt and whether to try again.
template <class Status>
struct RetryDecision {
  Status status;
  bool retry = false;
};

// The decision on plain values: whether attempt `attempt` (from 1), failed with `error`, gets a
// successor, and if not, the error to end with.
struct RetryPlan {
  bool retry = false;
  std::string error;             // when not retrying: the final error text
  std::int64_t maxAttempts = 0;  // when retrying
  base::Time nextAttemptAt{};    // when retrying
};
RetryPlan planRetry(const base::Result<connectprefs::Preferences>& preferences, int attempt, const std::string& error,
                    std::optional<base::Time> credentialExpiresAt, base::Time now);

// The maximum number of attempts an attempt is told: retryAttempts when retries are on, else 0.
int attemptLimit(const base::Result<connectprefs::Preferences>& preferences);

// "Quorin Rededez will retry a failed transfer", with the retry's numbers.
void logRetry(connectlog::Logger& logger, std::string_view transferID, int attempt, std::int64_t maxAttempts,
              std::int64_t nextRetryAtMs, base::Time now, const std::string& error);

template <class Session, class Status>
RetryDecision<Status> retryDelay(const RetryEnvironment& env, Session& session, int attempt, const Status& failed) {
  std::optional<base::Time> expiresAt;
  {
    std::lock_guard lock(session.mu);
    expiresAt = session.creds.TokenExpiresAt;
  }
  RetryPlan plan = planRetry(env.loadPreferences(), attempt, failed.error, expiresAt, env.clock.now());
  if (!plan.retry) {
    Status ended = failed;
    ended.error = std::move(plan.error);
    return {std::move(ended), false};
  }
  Status next{};
  next.state = "retrying";
  next.error = failed.error;
  next.fileName = failed.fileName;
  next.totalBytes = failed.totalBytes;
  next.transferredBytes = failed.transferredBytes;
  next.startedAtMs = failed.startedAtMs;
  next.warning = failed.warning;
  next.attempt = attempt + 1;
  next.maxAttempts = static_cast<decltype(next.maxAttempts)>(plan.maxAttempts);
  next.nextRetryAtMs = base::unixMillis(plan.nextAttemptAt);
  return {std::move(next), true};
}

// Shows the "retrying" status, calls shown, then waits until its nextRetryAtMs. False, without
// touching the status when already stopped or cancelled, when the session stopped first.
template <class Session, class Status>
bool waitForRetry(Session& session, const Status& retrying, const RetryClock& clock,
                  const std::function<void()>& shown = {}) {
  const base::Signal stop = session.stopSignal();
  {
    std::lock_guard lock(session.mu);
    if (stop.closed() || session.status.state == "cancelled") return false;
    session.setStatusLocked(retrying, clock.now());
  }
  if (shown) shown();
  const base::Time due{std::chrono::milliseconds(retrying.nextRetryAtMs)};
  return clock.sleep(stop, std::max<std::chrono::nanoseconds>(due - clock.now(), std::chrono::nanoseconds::zero()));
}

// Runs attempt(n, maxAttempts) for n = 1, 2, ... until one needs no successor, then calls
// finish(status) exactly once with the run's final status. Each attempt holds a queue slot while
// it runs and until the status says what comes next (the final one, or "retrying"), so the next
// transfer in line never shows as transferring beside one that has not yet shown its end. A stop
// while waiting for a slot or for the next attempt ends the run with the session's own status.
template <class Session, class Attempt, class Finish>
void runWithRetry(const RetryEnvironment& env, std::string_view transferID, Session& session, Attempt&& attempt,
                  Finish&& finish) {
  const base::Signal stop = session.stopSignal();
  for (int n = 1;; ++n) {
    QueueSlot slot = env.queue.acquire(stop, [&] { session.markQueued(env.clock.now()); });
    if (!slot.granted()) {
      finish(session.currentStatus());
      return;
    }
    auto outcome = attempt(n, attemptLimit(env.loadPreferences()));
    if (stop.closed() || outcome.status.state != "failed" || !outcome.retryable) {
      finish(std::move(outcome.status));
      return;
    }
    auto decision = retryDelay(env, session, n, outcome.status);
    if (!decision.retry) {
      finish(std::move(decision.status));
      return;
    }
    logRetry(env.logger, transferID, n, decision.status.maxAttempts, decision.status.nextRetryAtMs, env.clock.now(),
             outcome.status.error);
    if (!waitForRetry(session, decision.status, env.clock, [&] { slot.release(); })) {
      finish(session.currentStatus());
      return;
    }
  }
}

}  // namespace connectbridge
