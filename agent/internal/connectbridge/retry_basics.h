#pragma once

// What every dial to the agent shares: errors that must never be retried, the agent's "no
// assignment" answer and the pause between two tries.

#include <chrono>
#include <string_view>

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

}  // namespace connectbridge
