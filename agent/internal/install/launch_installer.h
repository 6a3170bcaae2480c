#pragma once
// Starts the installer of a downloaded, verified update.

#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/install/dmg_update.h"
#include "agent/internal/install/mac_tools.h"

namespace install {

// A disk image (".dmg" in any case) goes to installDMGUpdate; anything else, an installer package,
// is opened with tools.packageOpener, not waited for, and the user follows its prompts.
base::Result<InstallerOutcome> launchInstaller(const std::string& path, const QuitHook& quit,
                                               const MacTools& tools = {});

}  // namespace install
