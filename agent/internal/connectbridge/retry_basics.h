#pragma once

// What every dial to the agent shares: errors that must never be retried, the agent's "no
// assignment" answer and the pause between two tries.

#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace connectbridge {

// The same text as `cause`, which stays reachable, marked so that nothing retries it.
base::Error permanentError(base::Error cause);

// "the storage has no assignment for this transfer"
base::Error errAssignmentGone();

// The agent does not (or no longer) hold the transfer's assignment: the error is or wraps
// errAssignmentGone, or its text says "assignment is not ready".
bool isAssignmentNotReady(const base::Error& error);

// The final, permanent error after `tries` dials that all met a missing assignment; it still wraps
// errAssignmentGone.
base::Error assignmentGoneError(int tries, const base::Error& last);

// True when the pause ran out, false when the context ended first.
bool sleepOrDone(const base::Context& ctx, std::chrono::milliseconds pause);

// Whether another dial may cure a failed one: the agent has no assignment yet, or the way to it
// failed (isRetryableTransferError). A refusal made on this side (a manifest, a credential, a
// certificate) or any other answer of the agent is final at once.
bool isDialRetryable(const base::Error& error);

// Calls dial() up to `tries` times, `pause` apart, until it succeeds or fails with an error that no
// retry cures; the context ends the pauses. After the last try a missing assignment becomes the
// final assignmentGoneError.
template <class Dial>
std::invoke_result_t<Dial&> dialWithRetry(const base::Context& ctx, int tries, std::chrono::milliseconds pause,
                                          Dial&& dial) {
  std::optional<base::Error> last;
  for (int tried = 1; tried <= tries; ++tried) {
    auto dialed = dial();
    if (dialed) return dialed;
    last = std::move(dialed.error());
    if (!isDialRetryable(*last)) return base::fail(std::move(*last));
    if (tried < tries && !sleepOrDone(ctx, pause)) return base::fail(std::move(*last));
  }
  if (!last) return base::fail("no dial to the agent was tried");
  if (isAssignmentNotReady(*last)) return base::fail(assignmentGoneError(tries, *last));
  return base::fail(std::move(*last));
}

}  // namespace connectbridge
