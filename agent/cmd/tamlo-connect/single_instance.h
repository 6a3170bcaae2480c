#pragma once

#include <string>

#include "agent/internal/connectlog/connectlog.h"

namespace tamlo {

// The origin a second copy sends with its show-window request: the configured web origin when it
// is not blank, else the first site of the trusted-sites file (they are kept sorted), else empty.
std::string showWindowOrigin(const std::string& webOrigin);

// Asks the copy that holds the listen address to show its window: POST /v1/window/show with the
// origin, within 2 seconds. Never fails; problems are logged.
void requestExistingInstanceToShowWindow(const std::string& listenAddress, const std::string& origin,
                                         connectlog::Logger& logger);

}  // namespace tamlo
