#pragma once
// The part of the application the user sees, chosen once at start: the headless shell (no
// windows) or a desktop shell (windows and a tray item). The engine gets its dialogs and its
// show-window request from the shell; the shell's loop keeps the application alive until it quits.

#include <memory>

#include "agent/internal/base/context.h"
#include "agent/internal/connectbridge/dialogs.h"

namespace tamlo {

class Shell {
 public:
  virtual ~Shell() = default;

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
