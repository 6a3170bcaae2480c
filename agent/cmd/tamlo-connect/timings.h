#pragma once

// Shorter waits for tests that drive the whole application: "TAMLO_CONNECT_TEST_TIMINGS" holds
// comma-separated name=milliseconds pairs that replace the bridge's built-in delays. Users never
// set it; a run without it keeps every default.

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/connectbridge/bridge_options.h"
#include "agent/internal/httpserver/server.h"

namespace tamlo {

inline constexpr const char* kTestTimingsVariable = "TAMLO_CONNECT_TEST_TIMINGS";

// Applies "history-delay", "stall-report", "stall-idle" and "dial-pause" to the bridge and
// "http-idle", "http-header" and "http-transfer" to the HTTP server; returns a complaint for each
// pair it could not use (an unknown name, a value that is not a positive whole number).
std::vector<std::string> applyTestTimings(std::string_view text, connectbridge::Options& options,
                                          httpserver::ServerOptions& server);

}  // namespace tamlo
