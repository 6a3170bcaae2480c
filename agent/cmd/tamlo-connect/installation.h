#pragma once

#include "agent/internal/connectlog/connectlog.h"

namespace tamlo {

// The installation step of start-up, once the log is open: offers to install a bundle that runs
// from where it was unpacked, and sets the program to start at login. True when an installed copy
// has just been started and this process must end without listening.
bool runInstallationStep(connectlog::Logger& logger);

}  // namespace tamlo
