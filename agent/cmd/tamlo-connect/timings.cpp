/*
 * Parses name=milliseconds pairs and writes each usable value straight into the options it was
 * given. A table ties every accepted name to a pointer to its duration, so a new name needs one
 * more row. A bad pair adds a complaint and the others still apply; a repeated name keeps its last
 * usable value.
 */
#include "agent/cmd/tamlo-connect/timings.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "agent/cmd/tamlo-connect/flags.h"
#include "agent/internal/base/strings.h"

namespace tamlo {

std::vector<std::string> applyTestTimings(std::string_view text, connectbridge::Options& options,
                                          httpserver::ServerOptions& server) {
  const std::pair<std::string_view, std::chrono::milliseconds*> known[] = {
      {"history-delay", &options.historyDelay},      {"stall-report", &options.stalledFileReportPeriod},
      {"stall-idle", &options.stalledFileIdle},      {"dial-pause", &options.dialRetryPause},
      {"download-idle", &options.downloadIdleLimit}, {"http-idle", &server.idleTimeout},
      {"http-header", &server.headerTimeout},        {"http-transfer", &server.transferTimeout},
  };
  std::vector<std::string> complaints;
  for (const std::string& pair : splitCSV(text)) {
    const auto equals = pair.find('=');
    // Without '=', equals is npos and substr takes the whole pair as the name.
    const std::string_view name = base::trimSpace(std::string_view(pair).substr(0, equals));
    const std::string_view value =
        equals == std::string::npos ? std::string_view() : base::trimSpace(std::string_view(pair).substr(equals + 1));
    std::int64_t milliseconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    // from_chars stops at the first character it can't use, so the end must be reached: "12x"
    // yields 12 but is refused, as are "0", "-5" and numbers beyond 64 bits.
    const bool number = !value.empty() && ec == std::errc() && end == value.data() + value.size() && milliseconds > 0;
    const auto target =
        std::find_if(std::begin(known), std::end(known), [&](const auto& k) { return k.first == name; });
    if (target == std::end(known) || !number) {
      complaints.push_back("ignored test timing " + base::quote(pair));
      continue;
    }
    *target->second = std::chrono::milliseconds(milliseconds);
  }
  return complaints;
}

}  // namespace tamlo
