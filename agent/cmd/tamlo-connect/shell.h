#pragma once
// The part of the application the user sees, chosen once at start: the headless shell (no
// windows) or a desktop shell (windows and a tray item). The engine gets its dialogs and its
// show-window request from the shell; the shell's loop keeps the application alive until it quits.

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/connectbridge/dialogs.h"
#include "agent/internal/connectbridge/engine.h"
#include "agent/internal/connectbridge/session.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/connectlog/logfile.h"
#include "agent/internal/install/update_check.h"

namespace tamlo {

// What the application hands its shell once the engine exists.
struct ShellServices {
  connectbridge::Engine& engine;
  std::shared_ptr<connectlog::LevelVar> level;
  std::shared_ptr<connectlog::RotatingWriter> logFile;  // may be empty
  // Where the shell may listen to every change of a transfer's state.
  connectbridge::TransitionRelay transitions;
  // The update check of this build, on `context`; `quit` ends the application once the installer
  // has started.
  std::function<install::UpdateCheckResult(const base::Context& context, const std::function<void()>& quit)>
      checkForUpdate;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Called once, before run(), when the engine is built.
  virtual void attach(const ShellServices& services) { (void)services; }

  // The dialogs the engine shows.
  virtual std::shared_ptr<connectbridge::Dialogs> dialogs() = 0;
  // Asks for the main window. Any thread; never waits.
  virtual void showWindow() = 0;
  // The shell's loop, on the thread that called it: returns once quit() was asked for or the
  // application's context ended (a termination signal, or the end of the HTTP server).
  virtual void run(const base::Context& application) = 0;
  // Ends run(). Any thread; never waits.
  virtual void quit() = 0;
};

}  // namespace tamlo
