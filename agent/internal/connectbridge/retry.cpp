/*
 * Decides whether a failed transfer gets another attempt, and when. An error is classified by
 * marks of finality, then final words in its text, then its kind or errno, then retry words.
 * Planning takes a failure already judged retryable and weighs it against the preferences, the
 * attempts used and the credential's expiry, giving either a due time or the error text to end
 * with. The functions keep no state between calls.
 */
#include "agent/internal/connectbridge/retry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "agent/internal/base/strings.h"

namespace connectbridge {

namespace {

// Causes that waiting does not cure; looked at before anything else.
constexpr std::array<std::string_view, 19> kFinalWords = {
    "expired", "unauthorized", "not authorized", "forbidden", "permission", "access is denied", "denied",
    "invalid", "token", "not scoped", "credentials", "not found", "no such file", "does not exist",
    "outside", "not allowed", "rejected", "unsupported", "too many",
};

// Texts of failures on the way to the agent, for errors that carry no kind.
constexpr std::array<std::string_view, 20> kRetryWords = {
    "timeout", "timed out", "deadline", "connection", "reset", "refused", "unreachable",
    "no recent network activity", "eof", "broken pipe", "dial agent", "open transfer stream",
    "read chunk", "write chunk", "failed verification", "assignment is not ready",
    "network", "closed", "handshake", "stream",
};

// An empty word would match every text.
static_assert(std::ranges::none_of(kFinalWords, &std::string_view::empty));
static_assert(std::ranges::none_of(kRetryWords, &std::string_view::empty));

bool containsAny(std::string_view text, std::span<const std::string_view> words) {
  // Matches parts of words too: "token" is found in "tokens". The text must already be lower case,
  // like the word lists.
  return std::ranges::any_of(words, [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// The failures of the network and QUIC layers that another connection may not meet.
bool isTransportFailure(const base::Error& error) {
  using base::Kind;
  for (const Kind kind : {Kind::QuicIdleTimeout, Kind::QuicHandshakeTimeout, Kind::QuicStatelessReset,
                          Kind::QuicApplicationClose, Kind::QuicTransportClose, Kind::EndOfStream,
                          Kind::DeadlineExceeded, Kind::ConnectionReset, Kind::ConnectionRefused, Kind::BrokenPipe,
                          Kind::ClosedConnection}) {
    if (error.is(kind)) return true;
  }
  // An error may carry a system error number and no kind. A number not listed is no final verdict:
  // the caller still tries the text.
  switch (error.errnum()) {
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isRetryableTransferError(const base::Error& error) {
  // Comes before the text checks because a permanent error can wrap "connection reset", which
  // would match a retry word.
  if (error.is(base::Kind::Permanent) || error.is(base::Kind::Cancelled)) return false;
  const std::string text = base::toLowerASCII(error.message());
  if (containsAny(text, kFinalWords)) return false;
  if (isTransportFailure(error)) return true;
  return containsAny(text, kRetryWords);
}

bool isRetryableTransferError(const base::Error* error) { return error != nullptr && isRetryableTransferError(*error); }

RetryClock RetryClock::real() {
  // Wall time, since it is compared with the credential's expiry. waitFor yields true when stop
  // closed, hence the negation.
  return {
      .now = [] { return base::Time(std::chrono::system_clock::now()); },
      .sleep = [](const base::Signal& stop, std::chrono::nanoseconds duration) { return !stop.waitFor(duration); },
  };
}

int attemptLimit(const base::Result<connectprefs::Preferences>& preferences) {
  if (!preferences || !preferences->retryEnabled) return 0;
  // Clamped before narrowing to int: -4 becomes 0, and a value above the int range becomes its
  // maximum rather than wrapping.
  return static_cast<int>(std::clamp<std::int64_t>(preferences->retryAttempts, 0, std::numeric_limits<int>::max()));
}

RetryPlan planRetry(const base::Result<connectprefs::Preferences>& preferences, int attempt, const std::string& error,
                    std::optional<base::Time> credentialExpiresAt, base::Time now) {
  // One allowed attempt is the same as no retries, so the error keeps its text without a "gave up"
  // note.
  if (!preferences || !preferences->retryEnabled || preferences->retryAttempts <= 1) return {.error = error};
  // Attempts count from 1: with 3 allowed, attempt 2 may have a successor and attempt 3 ends the
  // run.
  if (attempt >= preferences->retryAttempts) {
    return {.error = fmt::format("{} (gave up after {} attempts)", error, attempt)};
  }
  const base::Time due = now + preferences->RetryInterval();
  // With a due time of 12:00:30, an expiry at 12:00:35 is refused and one at 12:00:36 passes. A
  // credential with no expiry skips this test.
  if (credentialExpiresAt && *credentialExpiresAt <= due + kRetryExpiryMargin) {
    return {.error = error +
                     " (not retried: this transfer's access expires before the next attempt - start it again from "
                     "the portal)"};
  }
  return {.retry = true, .maxAttempts = preferences->retryAttempts, .nextAttemptAt = due};
}

void logRetry(connectlog::Logger& logger, std::string_view transferID, int attempt, std::int64_t maxAttempts,
              std::int64_t nextRetryAtMs, base::Time now, const std::string& error) {
  // The run loop reads the clock again after planning, so a 30 s wait may measure 29,990 ms;
  // rounding logs 30 where integer division would log 29.
  const std::int64_t retryInSeconds = std::llround(static_cast<double>(nextRetryAtMs - base::unixMillis(now)) / 1000.0);
  logger.info("Quorin Rededez will retry a failed transfer",
              {{"transfer_id", transferID},
               {"attempt", attempt},
               {"next_attempt", attempt + 1},
               {"max_attempts", maxAttempts},
               {"retry_in_s", retryInSeconds},
               {"error", error}});
}

}  // namespace connectbridge
