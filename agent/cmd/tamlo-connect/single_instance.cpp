/*
 * Lets a copy that found the listen address taken ask the running one for its window over HTTP.
 * The origin is worked out first and then sent as the request's Origin header.
 */
#include "agent/cmd/tamlo-connect/single_instance.h"

#include <chrono>

#include "agent/internal/base/httpclient.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/trusted_sites.h"

namespace tamlo {

std::string showWindowOrigin(const std::string& webOrigin) {
  if (!base::isBlank(webOrigin)) return webOrigin;
  // This copy has no bridge of its own to ask: read the approved sites from their file.
  auto sites = connectbridge::FileTrustedSiteStore().LoadTrustedSites();
  // A file that cannot be read and an empty list both give an empty origin; the request is still
  // sent.
  if (!sites || sites->empty()) return {};
  return sites->front();
}

void requestExistingInstanceToShowWindow(const std::string& listenAddress, const std::string& origin,
                                         connectlog::Logger& logger) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + listenAddress + "/v1/window/show";
  request.headers = {{"Origin", origin}};
  // The call blocks, so this bounds how long the second copy lingers before it ends.
  request.timeout = std::chrono::seconds(2);
  auto answer = base::httpDo(request);
  if (!answer && answer.error().is(base::Kind::InvalidArgument)) {
    logger.warn("Quorin Rededez could not build the show-window request", {{"error", answer.error()}});
  } else if (!answer) {
    logger.warn("Quorin Rededez could not reach its already-running instance to show its window",
                {{"error", answer.error()}});
  }
}

}  // namespace tamlo
