#include "agent/internal/connectbridge/upload_streams.h"

#include "agent/internal/connectbridge/retry_basics.h"

namespace connectbridge {

namespace {

constexpr int kDialBudgetNewTransfer = 20;
constexpr int kDialBudgetKnownTransfer = 5;

}  // namespace

base::Result<transfer::DialedUpload> UploadStreams::dial(const base::Context& ctx, int attempts,
                                                         const transfer::ConnectCredentials& creds,
                                                         const transfer::Manifest& manifest) {
  return dialWithRetry(ctx, attempts, core_.dialRetryPause,
                       [&] { return transfer::DialConnectUpload(ctx, creds, manifest); });
}

int UploadStreams::dialBudget(bridgeSession& session) {
  std::lock_guard lock(session.mu);
  // An agent that knew the transfer before has its assignment; one that never did may still be
  // waiting for it.
  return session.agentAccepted ? kDialBudgetKnownTransfer : kDialBudgetNewTransfer;
}

std::optional<Answer> UploadStreams::refuseNewStreamLocked(bridgeSession& session) {
  if (session.status.state == kStateCancelled) {
    return answerTransferCancelled(session.status.error.empty() ? kCancelledInBridgeReason : session.status.error);
  }
  if (session.stopClosed) {
    // Stopped without a cancel (replaced or evicted): the same answer as a dial the stop cut.
    return answerError(502, "could not start an upload session with the agent: " + base::cancelledError().message());
  }
  return std::nullopt;
}

Answer UploadStreams::dialFailure(const std::string& id, bridgeSession& session, const base::Error& error) {
  if (sessions_.revokeIfAssignmentGone(id, session, error)) return answerTransferCancelled(kServerRevokedReason);
  if (auto refused = sessions_.refuseIfCancelled(session)) return std::move(*refused);
  const std::string text = "could not start an upload session with the agent: " + error.message();
  if (isAssignmentNotReady(error)) return answerErrorCode(502, text, "assignment_not_ready");
  return answerError(502, text);
}

// The transfer's own limiter first (it also holds a paused transfer), then the engine-wide one.
// ctx ends when the request ends or the session stops; either ends a wait at once, a paused one
// too, and the bytes must then not be forwarded.
base::Status UploadStreams::waitForBandwidth(bridgeSession& session, const base::Context& ctx, std::int64_t bytes) {
  std::shared_ptr<byteRateLimiter> own;
  {
    std::lock_guard lock(session.mu);
    if (!session.uploadLimiter) session.uploadLimiter = std::make_shared<byteRateLimiter>();
    own = session.uploadLimiter;
  }
  const base::Signal& stop = ctx.done();
  if (own->wait(bytes, stop) && core_.uploadBandwidth.wait(bytes, stop)) return {};
  return base::fail(ctx.err().value_or(base::cancelledError()));
}

}  // namespace connectbridge
