#pragma once

// The first start of an unpacked bundle on Linux: the offer to install it into the user's own
// applications folder (an XDG location under the data folder), and start at login. Start-up runs
// this once, after the log is open and before the bridge listens.

#include <functional>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/install/confirm_dialog.h"
#include "agent/internal/install/linux_bundle.h"

namespace install {

struct LinuxInstallation {
  LinuxPlaces places;
  std::string bundle;  // the running bundle (currentLinuxBundle), empty when there is none
  ConfirmDialog confirm;
  // Starts the installed executable without waiting for it, in a process group of its own;
  // base::startProcess when empty.
  std::function<base::Status(const std::string& executable)> start;
  // Ends copies of the installed executable that still run; endProcessesRunning when empty.
  std::function<void(const std::string& executable)> endRunningCopies;
};

// True when the installed copy has just been started and this process must end without
// listening. Otherwise points start at login at this bundle (the installed one, or the one the
// user chose to keep running from) and returns false. A program that is no bundle, e.g. one run
// from its build folder, does nothing here.
bool prepareLinuxInstallation(const LinuxInstallation& installation, connectlog::Logger& logger);

// Asks, copies the bundle beside the installed one, ends a copy that runs from there, swaps the
// new one into place (the old one comes back if that fails) and starts it. True when it started.
bool moveToUserApplications(const LinuxInstallation& installation, connectlog::Logger& logger);

}  // namespace install
