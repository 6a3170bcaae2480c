// Cancellation records: for two hours after a transfer or a web batch is stopped, every request
// about it is refused with 410, so that a page that keeps talking about it stops too.
#include "agent/internal/connectbridge/bridge.h"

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

void writeTransferCancelled(httpserver::Response& response, std::string_view reason) {
  writeBridgeErrorCode(response, 410, reason, "transfer_cancelled");
}

void writeCancelledRecord(httpserver::Response& response, std::string_view reason) {
  writeTransferCancelled(response, reason.empty() ? kCancelledRecordFallback : reason);
}

void Bridge::tombstoneTransfer(const std::string& id, std::string_view reason) {
  std::lock_guard lock(mu);
  cancelledTransfers.insert_or_assign(id, cancelTombstone{now() + kCancelTombstoneLifetime, std::string(reason)});
}

void Bridge::tombstoneBatch(const std::string& batchID, std::string_view reason) {
  if (batchID.empty()) return;
  std::lock_guard lock(mu);
  cancelledBatches.insert_or_assign(batchID, cancelTombstone{now() + kCancelTombstoneLifetime, std::string(reason)});
}

std::optional<std::string> Bridge::cancelledReason(std::string_view id, std::string_view batchID) const {
  std::lock_guard lock(mu);
  const base::Time at = now();
  if (const std::string* reason = liveReason(cancelledTransfers, id, at)) return *reason;
  if (batchID.empty()) return std::nullopt;
  if (const std::string* reason = liveReason(cancelledBatches, batchID, at)) return *reason;
  return std::nullopt;
}

void Bridge::pruneCancelTombstones() {
  std::lock_guard lock(mu);
  const base::Time at = now();
  pruneExpired(cancelledTransfers, at);
  pruneExpired(cancelledBatches, at);
}

bool Bridge::refuseIfCancelled(httpserver::Response& response, bridgeSession& session) {
  if (auto reason = session.sessionCancelled()) {
    writeTransferCancelled(response, *reason);
    return true;
  }
  std::string id;
  std::string batchID;
  {
    std::lock_guard lock(session.mu);
    id = session.creds.TransferID;
    batchID = session.batch.ID;
  }
  if (auto reason = cancelledReason(id, batchID)) {
    writeCancelledRecord(response, *reason);
    return true;
  }
  return false;
}

}  // namespace connectbridge
