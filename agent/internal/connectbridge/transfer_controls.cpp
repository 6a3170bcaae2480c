// What the windows do to a running transfer: pause, resume and its own speed limit. All three act
// on the transfer's own limiter, so they reach every data path that waits on it.
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

namespace {

constexpr std::string_view kNotMovingBytes = "this transfer has not started moving bytes yet";
constexpr std::string_view kCannotPauseNow = "this transfer cannot be paused or resumed in its current state";

}  // namespace

base::Status Bridge::PauseTransfer(const std::string& id) { return setSessionPaused(id, true); }

base::Status Bridge::ResumeTransfer(const std::string& id) { return setSessionPaused(id, false); }

base::Status Bridge::setSessionPaused(const std::string& id, bool paused) {
  auto found = sessionByID(id);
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
  session.moveToLocked(paused ? kStatePaused : kStateTransferring, now());
  return {};
}

base::Status Bridge::SetTransferSpeedLimit(const std::string& id, std::int64_t bytesPerSecond) {
  auto found = sessionByID(id);
  if (!found) return base::fail(std::move(found.error()));
  bridgeSession& session = **found;
  std::lock_guard lock(session.mu);
  const auto limiter = session.limiterLocked();
  if (!limiter) return base::fail(std::string(kNotMovingBytes));
  limiter->setLimit(bytesPerSecond);
  return {};
}

}  // namespace connectbridge
