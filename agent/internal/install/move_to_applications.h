#pragma once
// Offers to copy a bundle that runs from a disk image into the Applications folder, and starts
// the installed copy.

#include <functional>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/install/confirm_dialog.h"
#include "agent/internal/install/mac_tools.h"

namespace install {

// Asks the user, then copies bundle into the Applications folder (through a staging copy beside
// it), ends an older copy that runs from there, swaps the new copy in, clears its quarantine
// attribute and opens it as a new instance. True when the installed copy was started; every
// failure is logged at warn and gives false. A failed swap leaves the installed bundle as it was.
bool moveToApplications(const std::string& bundle, connectlog::Logger& logger, const ConfirmDialog& confirm,
                        const MacTools& tools = {});

}  // namespace install
