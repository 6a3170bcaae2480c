/*
 * Looks up, replaces and removes live sessions in a map under one mutex. Sessions are shared
 * pointers, so a caller that looked one up can go on using it after it has left the map, though it
 * may find it closed.
 */
#include "agent/internal/connectbridge/transfer_registry.h"

#include "agent/internal/connectbridge/disk_space.h"

namespace connectbridge {

std::shared_ptr<bridgeSession> TransferRegistry::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

base::Result<std::shared_ptr<bridgeSession>> TransferRegistry::byID(std::string_view id) const {
  if (auto session = find(id)) return session;
  return base::fail("no active transfer with this ID");
}

std::optional<std::string> TransferRegistry::replace(
    const std::string& id, const std::function<std::shared_ptr<bridgeSession>(bool agentAccepted)>& make) {
  // Held from the check to the insert, so no other change to the map comes between. make runs
  // under it too and must not call back into the registry.
  std::lock_guard lock(mu_);
  bool agentAccepted = false;
  if (const auto existing = sessions_.find(id); existing != sessions_.end()) {
    bridgeSession& old = *existing->second;
    // This lock ends with the if block, before insert_or_assign can destroy the old session
    // together with its mutex.
    std::lock_guard oldLock(old.mu);
    if (old.status.state == kStateCancelled) {
      return old.status.error.empty() ? std::string(kCancelledInBridgeReason) : old.status.error;
    }
    agentAccepted = old.agentAccepted;
    old.closeLocked();
  }
  sessions_.insert_or_assign(id, make(agentAccepted));
  return std::nullopt;
}

void TransferRegistry::evict(const std::string& id, const std::shared_ptr<bridgeSession>& session) {
  {
    std::lock_guard lock(mu_);
    // A session that a new bootstrap put in its place meanwhile stays.
    if (const auto found = sessions_.find(id); found != sessions_.end() && found->second == session) {
      sessions_.erase(found);
    }
  }
  std::lock_guard lock(session->mu);
  session->closeLocked();
}

std::vector<TransferRegistry::LiveTransfer> TransferRegistry::live() const {
  std::lock_guard lock(mu_);
  // Copies the pointers, not the sessions, so their status can still change afterwards.
  return {sessions_.begin(), sessions_.end()};
}

void TransferRegistry::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, session] : sessions_) {
    std::lock_guard sessionLock(session->mu);
    session->closeLocked();
  }
  sessions_.clear();
}

std::int64_t TransferRegistry::pendingDownloadBytes(std::string_view leftOutID) const {
  // The namespace qualifier picks the free function; the bare name would find this member.
  return connectbridge::pendingDownloadBytes(mu_, sessions_, leftOutID);
}

}  // namespace connectbridge
