// Cancellation records: for two hours after a transfer or a web batch is stopped, every request
// about it is refused with 410, so that a page that keeps talking about it stops too.
#include "agent/internal/connectbridge/transfer_registry.h"

namespace connectbridge {

namespace {

using Records = std::map<std::string, cancelTombstone, std::less<>>;

// The reason of a record that counts at `now`.
const std::string* liveReason(const Records& records, std::string_view id, base::Time now) {
  const auto found = records.find(id);
  if (found == records.end() || !(now < found->second.until)) return nullptr;
  return &found->second.reason;
}

void pruneExpired(Records& records, base::Time now) {
  std::erase_if(records, [now](const auto& entry) { return !(now < entry.second.until); });
}

}  // namespace

void TransferRegistry::tombstoneTransfer(const std::string& id, std::string_view reason) {
  std::lock_guard lock(mu_);
  cancelledTransfers_.insert_or_assign(id, cancelTombstone{now() + kCancelTombstoneLifetime, std::string(reason)});
}

void TransferRegistry::tombstoneBatch(const std::string& batchID, std::string_view reason) {
  if (batchID.empty()) return;
  std::lock_guard lock(mu_);
  cancelledBatches_.insert_or_assign(batchID, cancelTombstone{now() + kCancelTombstoneLifetime, std::string(reason)});
}

std::optional<std::string> TransferRegistry::cancelledReason(std::string_view id, std::string_view batchID) const {
  std::lock_guard lock(mu_);
  const base::Time at = now();
  if (const std::string* reason = liveReason(cancelledTransfers_, id, at)) return *reason;
  if (batchID.empty()) return std::nullopt;
  if (const std::string* reason = liveReason(cancelledBatches_, batchID, at)) return *reason;
  return std::nullopt;
}

void TransferRegistry::pruneCancelTombstones() {
  std::lock_guard lock(mu_);
  const base::Time at = now();
  pruneExpired(cancelledTransfers_, at);
  pruneExpired(cancelledBatches_, at);
}

}  // namespace connectbridge
