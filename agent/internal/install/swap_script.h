#pragma once
// The shell script that puts a staged update in place of the running bundle once Quorin Rededez
// has quit, and opens it. It runs in a process group of its own, so it outlives us.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/install/mac_tools.h"

namespace install {

// The text in single quotes for a POSIX shell, each embedded single quote written as '\''.
std::string shellQuote(std::string_view text);

// The script, for "sh -c SCRIPT NAME PID CURRENT STAGED". It waits while process PID exists,
// moves CURRENT aside to CURRENT.previous, renames STAGED to CURRENT and removes the previous copy,
// each step only after the one before succeeded; when a step failed and no folder is left at
// CURRENT, the previous copy goes back. Then it clears the quarantine attribute of CURRENT with
// tools.xattr and opens CURRENT with tools.open.
std::string swapScript(const MacTools& tools);

// Starts tools.shell with the script, named "quorin-connect-update", to swap staged in for bundle
// once the process app has ended. Returns the script's process id.
base::Result<pid_t> startSwapScript(pid_t app, const std::string& bundle, const std::string& staged,
                                    const MacTools& tools = {});

}  // namespace install
