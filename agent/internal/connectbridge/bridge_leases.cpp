// Leases of web batches that wait in the browser for a transfer slot.
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

// The lease registry is not part of this build yet, so no lease can be known or cancelled.
bool Bridge::cancelLease(std::string_view) { return false; }
bool Bridge::cancelBatchLeases(std::string_view) { return false; }

}  // namespace connectbridge
