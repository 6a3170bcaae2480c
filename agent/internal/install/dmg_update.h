#pragma once
// Installs an update delivered as a disk image: its app is copied beside the running bundle, and a
// script swaps the two once Quorin Rededez has quit, then opens the new one.

#include <functional>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/install/mac_tools.h"
#include "agent/internal/install/update_check.h"

namespace install {

// Asks Quorin Rededez to shut down in order; called without asking the user.
using QuitHook = std::function<void()>;

// Attaches the image read-only on a new folder in the temporary folder, copies its one app to the
// running bundle's path followed by ".update", starts the swap script for this process and calls
// quit. The image is always detached again and the mount folder removed; a failed copy leaves no
// staged copy behind and the running bundle untouched.
base::Result<InstallerOutcome> installDMGUpdate(const std::string& image, const QuitHook& quit,
                                                const MacTools& tools = {});

}  // namespace install
