/*
 * Turns a page's lease calls into HTTP answers: the shared lease table decides who holds a slot
 * and who waits, and these methods map its result to a status and a body. The bridge's periodic
 * task calls expire, which drops leases that pages stopped renewing.
 */
#include "agent/internal/connectbridge/web_batches.h"

namespace connectbridge {

Answer WebBatches::request(const leaseRequest& batch) {
  // A queue setting changed in the file since the last transfer applies to this request already.
  core_.settings.refresh();
  auto view = core_.leases.request(batch);
  if (!view) return answerError(isTooManyLeases(view.error()) ? 429 : 500, view.error().message());
  core_.logger->info("Quorin Rededez received a web transfer batch", {{"lease", view->leaseId},
                                                                      {"label", batch.label},
                                                                      {"files", batch.files},
                                                                      {"bytes", batch.totalBytes},
                                                                      {"state", view->state},
                                                                      {"position", view->position}});
  return answerJSON(200, *view);
}

Answer WebBatches::renew(std::string_view leaseID) {
  const auto view = core_.leases.renew(leaseID);
  if (!view) return answerErrorCode(404, kLeaseNotFoundMessage, kLeaseNotFoundCode);
  return answerJSON(200, *view);
}

Answer WebBatches::release(std::string_view leaseID) {
  // An unknown id gets the same 204, so a page may repeat a release.
  core_.leases.release(leaseID);
  return answerNoContent();
}

void WebBatches::expire() {
  if (const int expired = core_.leases.expire(); expired > 0) {
    core_.logger->info("Quorin Rededez released web transfer slots that were no longer renewed", {{"leases", expired}});
  }
  // Runs on each pass, even when no lease has expired.
  core_.transfers.pruneCancelTombstones();
}

}  // namespace connectbridge
