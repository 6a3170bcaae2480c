/*
 * Keeps one transfer's status and streams consistent while several threads work on it. Status
 * changes go through setStatusLocked, which checks the move, stamps times and then reports it to
 * the observer. Stopping runs through closeLocked, which closes the signal that guarded contexts
 * subscribe to and drops the open streams. The mutex is not recursive, so methods that lock it
 * themselves must not be called with it held.
 */
#include "agent/internal/connectbridge/session.h"

namespace connectbridge {

bool isFinishedState(std::string_view state) {
  return state == kStateCompleted || state == kStateFailed || state == kStateCancelled;
}

bool isAllowedTransition(std::string_view from, std::string_view to) {
  // Checked first so that a status can be updated within its state, even "cancelled" or "idle".
  if (from == to) return true;
  if (from == kStateCancelled || to == kStateIdle) return false;
  if (to == kStatePaused) return from == kStateTransferring;
  return true;
}

// Trailing slashes go first, so "a/folder/" gives "folder" and not an empty name; a path of
// slashes alone gives "".
std::string displayName(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

stopGuardedContext::stopGuardedContext(const base::Context& parent, const base::Signal& stop)
    : ctx_(base::withCancel(parent)) {
  // The callback keeps a handle of its own, valid whatever happens to this object meanwhile.
  onStop_ = stop.subscribe([ctx = ctx_]() mutable { ctx.cancel(); });
}

void stopGuardedContext::cancel() {
  onStop_.reset();
  ctx_.cancel();
}

bridgeSession::~bridgeSession() {
  // A session dropped without being stopped (never in the bridge's own paths) still gives its
  // stream's hold on the connection back.
  std::lock_guard lock(mu);
  closeLocked();
}

base::Signal bridgeSession::stopSignal() {
  std::lock_guard lock(mu);
  return stop;
}

bool bridgeSession::stopped() {
  std::lock_guard lock(mu);
  return stopClosed;
}

std::unique_ptr<stopGuardedContext> bridgeSession::stopContext(const base::Context& parent) {
  // stopSignal takes and releases mu before the subscription is made, so the caller must not hold
  // mu.
  return std::make_unique<stopGuardedContext>(parent, stopSignal());
}

bool bridgeSession::setStatusLocked(transferStatus next, base::Time now) {
  if (!isAllowedTransition(status.state, next.state)) return false;
  const bool moved = next.state != status.state;
  if (next.state == kStateTransferring && next.startedAtMs == 0) next.startedAtMs = base::unixMillis(now);
  // A run that ended before it began (no picker answer, say) has no times at all.
  if (isFinishedState(next.state) && next.completedAtMs == 0 && next.startedAtMs != 0) {
    next.completedAtMs = base::unixMillis(now);
  }
  // The old state is saved before status is overwritten, because the observer needs both ends of
  // the move.
  std::string from = moved ? std::move(status.state) : std::string();
  status = std::move(next);
  if (moved && observer_) {
    observer_(TransferTransition{
        .transferId = creds.TransferID, .from = std::move(from), .to = status.state, .error = status.error});
  }
  return true;
}

bool bridgeSession::moveToLocked(std::string_view state, base::Time now) {
  transferStatus next = status;
  next.state = state;
  return setStatusLocked(std::move(next), now);
}

bool bridgeSession::markQueued(base::Time now) {
  std::lock_guard lock(mu);
  // The transition table knows nothing of stops: a stopped session in "retrying" would pass it, so
  // stopClosed is checked here.
  if (stopClosed || status.state == kStateCancelled) return false;
  transferStatus next = status;
  next.state = kStateQueued;
  next.speedBps = 0;
  next.nextRetryAtMs = 0;
  return setStatusLocked(std::move(next), now);
}

void bridgeSession::closeLocked() {
  // A repeated call finds the flag set and the streams gone, and does nothing.
  if (!stopClosed) {
    stopClosed = true;
    stop.close();
  }
  if (upload) {
    closeWithoutWaiting(*upload);
    upload.reset();
  }
  if (download) {
    closeWithoutWaiting(*download);
    download.reset();
  }
  if (files) {
    for (auto& [id, file] : *files) {
      if (file.upload) closeWithoutWaiting(*file.upload);
    }
    files->clear();
  }
}

transferStatus bridgeSession::currentStatus() {
  std::lock_guard lock(mu);
  return status;
}

std::optional<std::string> bridgeSession::sessionCancelled() {
  std::lock_guard lock(mu);
  if (status.state != kStateCancelled) return std::nullopt;
  return status.error.empty() ? std::string(kCancelledInBridgeReason) : status.error;
}

void bridgeSession::markSessionCancelledLocked(std::string reason, base::Time now) {
  // Starting from an empty status drops speed, attempts, warning and saved paths. completedAtMs is
  // set here because setStatusLocked would leave it zero for a transfer that never started. Any
  // state may move to "cancelled", so the ignored result is always true.
  closeLocked();
  transferStatus cancelled;
  cancelled.state = kStateCancelled;
  cancelled.error = std::move(reason);
  cancelled.completedAtMs = base::unixMillis(now);
  cancelled.fileName = std::move(status.fileName);
  cancelled.totalBytes = status.totalBytes;
  cancelled.transferredBytes = status.transferredBytes;
  cancelled.filesTotal = status.filesTotal;
  cancelled.filesCompleted = status.filesCompleted;
  cancelled.filesFailed = status.filesFailed;
  cancelled.startedAtMs = status.startedAtMs;
  (void)setStatusLocked(std::move(cancelled), now);
}

}  // namespace connectbridge
