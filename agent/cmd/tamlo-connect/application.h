#pragma once
// The application from start to end, in one place: the log, the shell, the bridge, the
// termination signals, the listen address and the HTTP server are built in that order and taken
// down in the reverse one.

#include <functional>
#include <memory>

#include "agent/cmd/tamlo-connect/flags.h"
#include "agent/cmd/tamlo-connect/shell.h"
#include "agent/internal/base/error.h"
#include "agent/internal/connectlog/connectlog.h"

namespace tamlo {

// Makes the shell once the log exists; `headless` is true when the command line asked for no
// windows or there is no display.
using ShellFactory = std::function<std::unique_ptr<Shell>(std::shared_ptr<connectlog::Logger> logger, bool headless)>;

// Builds the application around the shell the factory makes, serves until the shell's loop ends,
// and shuts down. A second copy (the listen address is taken) asks the first one to show its
// window and ends without an error.
base::Status runApplication(const Flags& flags, const ShellFactory& makeShell);

}  // namespace tamlo
