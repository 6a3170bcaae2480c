#pragma once

#include <memory>

#include "agent/cmd/tamlo-connect/shell.h"
#include "agent/internal/connectlog/connectlog.h"

namespace tamlo {

// No windows: dialogs are the system's own, shown by desktop tools (zenity, osascript), and a
// request for the window is only noted in the log, so that whoever asked can see why nothing came.
std::unique_ptr<Shell> headlessShell(std::shared_ptr<connectlog::Logger> logger);

}  // namespace tamlo
