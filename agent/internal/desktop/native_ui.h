#pragma once

// The desktop interface: the main window, its loop of hiding and showing, the quit path, and the
// tasks that end it. Runs on the first thread until the application is to quit.

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/connectbridge/dialogs.h"
#include "agent/internal/connectbridge/engine.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/connectlog/logfile.h"
#include "agent/internal/desktop/show_requests.h"
#include "agent/internal/install/update_check.h"

namespace desktop {

struct NativeUI {
  base::Context application;  // ends on a termination signal or when the HTTP server stops
  connectbridge::Engine& engine;
  connectbridge::Dialogs& dialogs;
  std::shared_ptr<connectlog::Logger> logger;
  std::shared_ptr<connectlog::LevelVar> level;
  std::shared_ptr<connectlog::RotatingWriter> logFile;  // may be empty
  ShowQueues queues;
  std::string version;
  // The update check: `context` ends when the interface shuts down (a download in progress stops),
  // `quit` is the interface's shutdown function, the quit hook of the installer.
  std::function<install::UpdateCheckResult(const base::Context& context, const std::function<void()>& quit)>
      checkForUpdate;
  std::function<base::Status(const std::string& path)> reveal;
  // Shows a desktop notification (summary, body); may be empty.
  std::function<void(const std::string& summary, const std::string& body)> notify;
};

// How many transfers a quit would stop: the rows in one of the in-flight states.
int transfersInFlight(connectbridge::Engine& engine);

// Opens the main window at once and returns when the application is to quit: a confirmed quit, the
// end of the application context, or the installer's quit hook. False when no window can be shown
// (no display); the caller then runs without one.
bool runNativeUI(const NativeUI& ui);

}  // namespace desktop
