#pragma once

// Installing a downloaded bundle tarball on Linux. A running program's files may be replaced on
// Linux, so the new bundle is swapped into place before this copy quits (in one step where the
// file system can, never losing the old one); a small script then waits for this process to end
// and starts the new copy.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/install/update_check.h"

namespace install {

inline constexpr std::string_view kLinuxUpdateStatus = "launched-linux-update";
inline constexpr std::string_view kLinuxUpdateMessage =
    "Installing the update - Quorin Rededez will close and reopen in a few seconds.";

struct LinuxUpdate {
  std::string bundle;  // the running bundle (currentLinuxBundle)
  pid_t pid = 0;       // this process, which the restart waits for
  // Starts a program in a process group of its own, not waited for; base::startProcess when empty.
  std::function<base::Status(const std::string& program, const std::vector<std::string>& arguments)> startDetached;
  // Ends the application in order (the quit hook).
  std::function<void()> quit;
  // Puts the staged bundle in place of the running one; swapIntoPlace when empty.
  std::function<base::Status(const std::string& staged, const std::string& bundle)> swap;
  std::string shell = "/bin/sh";
};

// Unpacks the tarball beside the bundle ("<bundle>.update") and removes it, checks that it holds a bundle, swaps
// it into place, starts the restart script and asks the application to quit. Any failure before
// the swap leaves the running bundle as it was and no staging folder behind.
base::Result<InstallerOutcome> installBundleUpdate(const std::string& archive, const LinuxUpdate& update);

// The restart script: waits while the process $1 exists, checking every half second, then runs $2.
extern const char* const kRestartScript;

}  // namespace install
