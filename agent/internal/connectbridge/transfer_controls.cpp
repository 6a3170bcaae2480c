// What the windows do to a running transfer: pause, resume and its own speed limit. All three act
// on the transfer's own limiter, so they reach every data path that waits on it.
#include "agent/internal/connectbridge/transfer_sessions.h"

namespace connectbridge {

namespace {

constexpr std::string_view kNotMovingBytes = "this transfer has not started moving bytes yet";
constexpr std::string_view kCannotPauseNow = "this transfer cannot be paused or resumed in its current state";

}  // namespace

base::Status TransferSessions::setPaused(const std::string& id, bool paused) {
  auto found = core_.transfers.byID(id);
  if (!found) return base::fail(std::move(found.error()));
  bridgeSession& session = **found;
  std::lock_guard lock(session.mu);
  const auto limiter = session.limiterLocked();
  if (!limiter) return base::fail(std::string(kNotMovingBytes));
  if (session.status.state != kStateTransferring && session.status.state != kStatePaused) {
    return base::fail(std::string(kCannotPauseNow));
  }
  // Never blocks: held callers wait on the limiter's resume signal, not on its lock.
  limiter->setPaused(paused);
  session.moveToLocked(paused ? kStatePaused : kStateTransferring, core_.now());
  return {};
}

base::Status TransferSessions::setSpeedLimit(const std::string& id, std::int64_t bytesPerSecond) {
  auto found = core_.transfers.byID(id);
  if (!found) return base::fail(std::move(found.error()));
  bridgeSession& session = **found;
  std::lock_guard lock(session.mu);
  const auto limiter = session.limiterLocked();
  if (!limiter) return base::fail(std::string(kNotMovingBytes));
  limiter->setLimit(bytesPerSecond);
  return {};
}

}  // namespace connectbridge
