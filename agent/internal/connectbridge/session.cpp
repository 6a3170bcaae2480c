#include "agent/internal/connectbridge/session.h"

namespace connectbridge {

bool isFinishedState(std::string_view state) {
  return state == kStateCompleted || state == kStateFailed || state == kStateCancelled;
}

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
  return std::make_unique<stopGuardedContext>(parent, stopSignal());
}

bool bridgeSession::markQueued() {
  std::lock_guard lock(mu);
  if (stopClosed || status.state == kStateCancelled) return false;
  status.state = kStateQueued;
  status.speedBps = 0;
  status.nextRetryAtMs = 0;
  return true;
}

void bridgeSession::closeLocked() {
  if (!stopClosed) {
    stopClosed = true;
    stop.close();
  }
  if (upload) {
    upload->Close();
    upload.reset();
  }
  if (download) {
    download->Close();
    download.reset();
  }
  if (files) {
    for (auto& [id, file] : *files) {
      if (file.upload) file.upload->Close();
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
  status = std::move(cancelled);
}

}  // namespace connectbridge
