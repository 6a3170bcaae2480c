#pragma once

#include <memory>

#include "agent/cmd/tamlo-connect/shell.h"
#include "agent/internal/connectlog/connectlog.h"

namespace tamlo {

// Windows and a tray item: the main window opens at start, closing it hides it, and the tray and
// the quit shortcut end the application. Without a display it runs as the headless shell does.
std::unique_ptr<Shell> desktopShell(std::shared_ptr<connectlog::Logger> logger);

}  // namespace tamlo
