// Bandwidth limits on the upload path.
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

// The transfer's own limiter first (it also holds a paused transfer), then the bridge-wide one.
// ctx ends when the request ends or the session stops; either ends a wait at once, a paused one
// too, and the bytes must then not be forwarded.
base::Status Bridge::waitForUploadBandwidth(bridgeSession& session, const base::Context& ctx, std::int64_t bytes) {
  std::shared_ptr<byteRateLimiter> own;
  {
    std::lock_guard lock(session.mu);
    if (!session.uploadLimiter) session.uploadLimiter = std::make_shared<byteRateLimiter>();
    own = session.uploadLimiter;
  }
  const base::Signal& stop = ctx.done();
  if (own->wait(bytes, stop) && uploadBandwidth.wait(bytes, stop)) return {};
  return base::fail(ctx.err().value_or(base::cancelledError()));
}

}  // namespace connectbridge
