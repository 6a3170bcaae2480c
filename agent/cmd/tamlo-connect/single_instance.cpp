#include "agent/cmd/tamlo-connect/single_instance.h"

#include <chrono>

#include "agent/internal/base/httpclient.h"
#include "agent/internal/base/strings.h"

namespace tamlo {

std::string showWindowOrigin(const std::string& webOrigin) {
  if (!base::isBlank(webOrigin)) return webOrigin;
  // The first approved site joins here once approved sites are kept on disk.
  return {};
}

void requestExistingInstanceToShowWindow(const std::string& listenAddress, const std::string& origin,
                                         connectlog::Logger& logger) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + listenAddress + "/v1/window/show";
  request.headers = {{"Origin", origin}};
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
