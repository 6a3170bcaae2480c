#pragma once

// Records of stopped transfers and batches, so that a page still talking about one after its
// session is gone is told to stop too.

#include <chrono>
#include <string>
#include <string_view>

#include "agent/internal/base/time.h"

namespace connectbridge {

// A stopped transfer or batch; it counts while now is before `until`.
struct cancelTombstone {
  base::Time until{};
  std::string reason;
};

inline constexpr std::chrono::hours kCancelTombstoneLifetime{2};

// Written when a page or a window cancels a transfer (and its batch, when the batch had leases).
inline constexpr std::string_view kStoppedInBridgeReason = "This transfer was stopped in Quorin Rededez.";
// Written when the agent no longer knows a transfer it had accepted.
inline constexpr std::string_view kServerRevokedReason =
    "The server no longer accepts this transfer - it was cancelled on the server or has expired.";
// Shown for a record whose reason is empty.
inline constexpr std::string_view kCancelledRecordFallback = "This transfer was cancelled.";

}  // namespace connectbridge
