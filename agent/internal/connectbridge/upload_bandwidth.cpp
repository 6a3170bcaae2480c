// Bandwidth limits and pausing.
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

// The transfer's own limiter (which also holds a paused transfer) and the bridge-wide upload
// limiter are not part of this build yet, so bytes pass at once. When they come, the two waits go
// here, in that order; ctx ends when the request ends or the session stops, and a wait it ends
// must fail, so that the bytes are not forwarded.
base::Status Bridge::waitForUploadBandwidth(bridgeSession&, const base::Context&, std::int64_t) { return {}; }

}  // namespace connectbridge
