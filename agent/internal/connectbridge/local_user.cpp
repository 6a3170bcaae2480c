/*
 * Admits a connection when the uid its lookup reports equals the owner's. Other outcomes are
 * refused, and the two sets, shared between callers under the mutex, keep repeated refusals from
 * filling the log.
 */
#include "agent/internal/connectbridge/local_user.h"

#include "agent/internal/httpserver/peer_owner.h"

namespace connectbridge {

LocalUserGate::LocalUserGate(std::shared_ptr<connectlog::Logger> logger, uid_t owner, OwnerLookup lookup)
    : logger_(std::move(logger)), owner_(owner), lookup_(std::move(lookup)) {
  // Has to be decided before the next line fills in the default lookup; afterwards lookup_ is set
  // in either case and would no longer show whether the caller supplied one.
  enforced_ = static_cast<bool>(lookup_) || httpserver::peerOwnerSupported();
  if (!lookup_) lookup_ = httpserver::loopbackPeerOwner;
}

bool LocalUserGate::admit(int fd) {
  if (!enforced_) return true;
  auto peer = lookup_(fd);
  if (peer && *peer == owner_) return true;

  // A client that hung up before it could be asked about has nothing to be served or logged.
  if (!peer && peer.error().is(base::Kind::ClosedConnection)) return false;
  std::lock_guard lock(mu_);
  if (!peer) {
    if (unknown_.insert(peer.error().message()).second) {
      logger_->warn("Quorin Rededez refused a connection whose owner it could not determine",
                    {{"error", peer.error()}});
    }
  } else if (reported_.insert(*peer).second) {
    logger_->warn("Quorin Rededez refused a connection from another user of this computer",
                  {{"peer_uid", static_cast<std::uint64_t>(*peer)}});
  }
  return false;
}

}  // namespace connectbridge
