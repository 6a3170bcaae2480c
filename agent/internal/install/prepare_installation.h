#pragma once
// What start-up does about installation, once, after the log is open and before the bridge
// listens: offer to move a bundle off its disk image, and make sure it starts at login.

#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/install/mac_tools.h"
#include "agent/internal/install/move_to_applications.h"

namespace install {

// True when a copy in the Applications folder has just been started: start-up then ends this
// process at once, without listening. False means carry on; nothing here stops the start. A
// program that does not run from a bundle changes nothing. A bundle on a disk image or in a
// translocated place is offered the move; unless the installed copy was started, the launch agent
// is made to start the bundle as it is now (a failure is logged at warn).
bool prepareInstallation(connectlog::Logger& logger, const ConfirmDialog& confirm, const MacTools& tools = {});

}  // namespace install
