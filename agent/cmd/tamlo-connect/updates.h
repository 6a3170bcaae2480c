#pragma once
// The update check as the application's windows and tray run it: this build's version and update
// base address, the installer of this platform, and the application's own hooks.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/connectbridge/engine.h"
#include "agent/internal/install/update_check.h"

namespace tamlo {

// Whether any transfer is in one of connectbridge::kInFlightTransferStates.
bool anyTransferInProgress(const std::vector<connectbridge::TransferSummary>& transfers);

// Where the update manifest is looked for when the build names no update base address: the
// configured web origin when it is not blank, else the last trusted site, else nothing.
std::string updateOrigin(std::string_view webOrigin, const std::vector<std::string>& trustedSites);

struct ApplicationUpdates {
  connectbridge::Engine& engine;
  // The origin to ask, at the time of the check.
  std::function<std::string()> origin;
  // Ends the application in order, without asking the user.
  std::function<void()> quit;
};

// Runs the check; a newer build is installed and the application restarted by it.
install::UpdateCheckResult checkForUpdate(const base::Context& context, const ApplicationUpdates& application);

}  // namespace tamlo
