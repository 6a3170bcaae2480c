// Leases of web batches that wait in the browser for a transfer slot, and their routes.
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

bool Bridge::cancelLease(std::string_view leaseID) { return leases.cancel(leaseID); }
bool Bridge::cancelBatchLeases(std::string_view batchID) { return leases.cancelBatch(batchID); }

void Bridge::handleRequestLease(httpserver::Request& request, httpserver::Response& response) {
  std::optional<leaseRequest> batch;
  if (auto body = request.readBody(kLeaseRequestBodyLimit)) {
    if (auto decoded = base::json::decode<leaseRequest>(*body)) batch = std::move(*decoded);
  }
  if (!batch) {
    writeBridgeError(response, 400, kLeaseRequestNotJSON);
    return;
  }
  // A queue setting changed in the file since the last transfer applies to this request already.
  refreshPreferences();
  auto view = leases.request(*batch);
  if (!view) {
    writeBridgeError(response, isTooManyLeases(view.error()) ? 429 : 500, view.error().message());
    return;
  }
  logger->info("Quorin Rededez received a web transfer batch", {{"lease", view->leaseId},
                                                                {"label", batch->label},
                                                                {"files", batch->files},
                                                                {"bytes", batch->totalBytes},
                                                                {"state", view->state},
                                                                {"position", view->position}});
  writeBridgeJSON(response, 200, *view);
}

void Bridge::handleRenewLease(httpserver::Request& request, httpserver::Response& response) {
  const auto view = leases.renew(request.pathValue("leaseID"));
  if (!view) {
    writeBridgeErrorCode(response, 404, kLeaseNotFoundMessage, kLeaseNotFoundCode);
    return;
  }
  writeBridgeJSON(response, 200, *view);
}

void Bridge::handleReleaseLease(httpserver::Request& request, httpserver::Response& response) {
  leases.release(request.pathValue("leaseID"));
  response.writeHeader(204);
}

}  // namespace connectbridge
