#pragma once

// Web batches that wait in the browser for a transfer slot: their leases, which pages request,
// renew and release, and which lapse when a page stops renewing them (bridge_leases.cpp).

#include <string_view>

#include "agent/internal/connectbridge/answer.h"
#include "agent/internal/connectbridge/engine_core.h"

namespace connectbridge {

class WebBatches {
 public:
  explicit WebBatches(EngineCore& core) : core_(core) {}

  // 200 with the lease's view (granted or waiting, and its place in the queue); 429 when too many
  // batches wait already.
  Answer request(const leaseRequest& batch);
  // 200 with the lease's view; 404 with kLeaseNotFoundCode for a lease that is gone.
  Answer renew(std::string_view leaseID);
  // 204, whether or not the lease was still there.
  Answer release(std::string_view leaseID);
  // Gives back the slots of leases no longer renewed, and forgets stale cancellation records.
  void expire();

 private:
  EngineCore& core_;
};

}  // namespace connectbridge
