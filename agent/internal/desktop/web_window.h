#pragma once

// A native window showing one HTML page in a web view (GTK 3 + WebKitGTK 4.1), with the binding
// protocol of binding.h. Every window lives on the first thread, the one that runs the event loop;
// other threads reach it only through the calls marked "any thread", which queue their work.
// The page comes from the program itself: the window refuses navigation and new windows and loads
// nothing from outside. Closing the window hides it; the page, its state and its bindings stay.

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/desktop/main_window_api.h"

namespace desktop {

struct WebWindowOptions {
  std::string title;
  int width = 480;
  int height = 680;
};

class WebWindow {
 public:
  // Makes the toolkit ready on the calling thread, which becomes the first thread; false when no
  // display can be opened. Called once per process, before any window.
  static bool initialize();

  // First thread. The window is shown at once.
  static std::unique_ptr<WebWindow> create(const WebWindowOptions& options, connectlog::Logger& logger);
  virtual ~WebWindow() = default;

  // First thread, before setHtml. A binding that cannot be made is logged at error ("Quorin
  // Rededez could not bind its native window API", `name`, `error`); the others go on. A binding
  // that may block runs off the first thread and settles its promise back on it.
  virtual void bind(const NamedBinding& binding) = 0;
  // First thread: the page, as HTML text.
  virtual void setHtml(const std::string& html) = 0;
  // Runs the event loop on the first thread until terminate().
  virtual void run() = 0;

  // Any thread.
  virtual void dispatch(std::function<void()> work) = 0;
  virtual void evaluate(const std::string& script) = 0;
  // Shows the window and brings it to the front.
  virtual void present() = 0;
  virtual void terminate() = 0;
  // Called on the first thread when the user presses the quit shortcut in this window (Control+Q,
  // also by the Q key's position on layouts without a Latin q; Control+Shift+Q does nothing).
  virtual void onQuitShortcut(std::function<void()> callback) = 0;
};

}  // namespace desktop
