// Leases of web batches that wait in the browser for a transfer slot.
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

bool Bridge::cancelLease(std::string_view leaseID) { return leases.cancel(leaseID); }
bool Bridge::cancelBatchLeases(std::string_view batchID) { return leases.cancelBatch(batchID); }

}  // namespace connectbridge
