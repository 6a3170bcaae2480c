#pragma once

// A native window showing one HTML page in a web view (GTK 3 + WebKitGTK 4.1), with the binding
// protocol of binding.h. Every window lives on the first thread, the one that runs the event loop;
// other threads reach it only through the calls marked "any thread", which queue their work.
// The page comes from the program itself: the window refuses navigation and new windows and loads
// nothing from outside; each refused navigation or window is logged at warn ("Quorin Rededez kept
// its window on its own page", `url`). Closing the window hides it; the page, its state and its
// bindings stay.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/desktop/main_window_api.h"

namespace desktop {

// The page's global functions post their calls on this script message channel,
// window.webkit.messageHandlers.tamloConnect, as {name, args: [JSON text of each argument]}; the
// answer is the JSON text of {"ok":true,"value":...} or {"ok":false,"error":"message"}.
inline constexpr std::string_view kBindingChannel = "tamloConnect";

class WebWindow;

inline constexpr std::string_view kNativeBindFailure = "Quorin Rededez could not bind its native window API";

struct WebWindowOptions {
  std::string title;
  int width = 480;
  int height = 680;
  // Another window whose web process this window's page shares, instead of a process of its own.
  const WebWindow* sharesProcessWith = nullptr;
  // What a refused binding is logged as.
  std::string_view bindFailure = kNativeBindFailure;
};

class WebWindow {
 public:
  // Makes the toolkit ready on the calling thread, which becomes the first thread; false when no
  // display can be opened. Called once per process, before any window.
  static bool initialize();

  // First thread. The window is shown at once.
  static std::unique_ptr<WebWindow> create(const WebWindowOptions& options, connectlog::Logger& logger);
  // First thread, not while this window's run() runs.
  virtual ~WebWindow() = default;

  // First thread, before setHtml. A binding that cannot be made (no name, no function, or a name
  // bound before) is logged at error (the options' bindFailure, `name`, `error`); the others go on. A binding that may block runs on a thread of its own and
  // settles its promise back on the first thread.
  virtual void bind(const NamedBinding& binding) = 0;
  // First thread: the page, as HTML text.
  virtual void setHtml(const std::string& html) = 0;
  // Runs the event loop on the first thread until terminate(); returns at once when the window was
  // terminated before. Other windows keep working while one window's loop runs.
  virtual void run() = 0;

  // Any thread. Work queued for a window that is destroyed before its turn is dropped.
  virtual void dispatch(std::function<void()> work) = 0;
  virtual void evaluate(const std::string& script) = 0;
  // Shows the window and brings it to the front.
  virtual void present() = 0;
  virtual void terminate() = 0;
  // Called on the first thread when the user presses the quit shortcut in this window (Control+Q,
  // also by the Q key's position on layouts without a Latin q; Control+Shift+Q does nothing).
  virtual void onQuitShortcut(std::function<void()> callback) = 0;
  // Called on the first thread each time the user closes the window, which only hides it.
  virtual void onHidden(std::function<void()> callback) = 0;
  // Any thread: keeps the window above other windows, or no longer.
  virtual void setKeepAbove(bool above) = 0;

  // For tests, first thread: runs `body` as the body of an async function in the page and calls
  // `done` on the first thread with the JSON text of what it returns (a promise is awaited), or
  // with the error it throws.
  virtual void runAsyncScriptForTesting(const std::string& body,
                                        std::function<void(base::Result<std::string>)> done) = 0;
  // For tests: calls of bindings that may block whose promise has not been settled or dropped yet,
  // over every window of the process.
  static int blockingCallsInFlightForTesting();
};

}  // namespace desktop
