/*
 * Builds and classifies the errors that decide whether a dial is repeated. A missing assignment is
 * retryable while tries remain; once they run out it is wrapped as permanent, which the retry
 * check tests first.
 */
#include "agent/internal/connectbridge/retry_basics.h"

#include <fmt/format.h>

#include "agent/internal/connectbridge/retry.h"

namespace connectbridge {

namespace {

constexpr std::string_view kAssignmentNotReadyText = "assignment is not ready";

}  // namespace

base::Error permanentError(base::Error cause) {
  // Copied out first, because the next line moves cause away.
  std::string message = cause.message();
  return base::Error(std::move(message), std::move(cause)).withKind(base::Kind::Permanent);
}

base::Error errAssignmentGone() {
  return base::Error("the storage has no assignment for this transfer").withKind(base::Kind::AssignmentGone);
}

bool isAssignmentNotReady(const base::Error& error) {
  return error.is(base::Kind::AssignmentGone) || error.message().find(kAssignmentNotReadyText) != std::string::npos;
}

base::Error assignmentGoneError(int tries, const base::Error& last) {
  base::Error gone = errAssignmentGone();
  std::string text =
      fmt::format("{} after {} attempts - the transfer was most likely cancelled on the server or has expired ({})",
                  gone.message(), tries, last.message());
  return permanentError(base::Error(std::move(text), std::move(gone)));
}

bool isDialRetryable(const base::Error& error) {
  if (error.is(base::Kind::Permanent) || error.is(base::Kind::Cancelled)) return false;
  // The first test is needed: the text of errAssignmentGone holds no retry word, so the transfer
  // check alone would refuse it.
  return isAssignmentNotReady(error) || isRetryableTransferError(error);
}

bool sleepOrDone(const base::Context& ctx, std::chrono::milliseconds pause) { return !ctx.done().waitFor(pause); }

}  // namespace connectbridge
