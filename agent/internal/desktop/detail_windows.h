#pragma once

// Detail windows: one transfer, or every transfer of one batch, in a window of its own with a live
// speed graph. The main page asks for one with a click on a row; a click on a notification asks
// too. Repeated requests for the same row within a moment of its window appearing (a double click)
// open one window. A closed detail window is released: it is never shown again.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/internal/connectbridge/engine.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/desktop/main_window_api.h"

namespace desktop {

class WebWindow;
struct WebWindowOptions;

inline constexpr std::string_view kTransferDetail = "transfer";
inline constexpr std::string_view kBatchDetail = "batch";

// What a detail window shows: kind "transfer" (a transfer id) or "batch" (a batch id).
struct DetailTarget {
  std::string kind;
  std::string id;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("kind", &DetailTarget::kind), field("id", &DetailTarget::id)};
  }
};

// "transfer:<id>" or "batch:<id>".
std::string detailWindowKey(const DetailTarget& target);

// The keys of the windows being opened or just shown. Any thread.
class DetailWindowRegistry {
 public:
  // Puts the key in; false when it is already there.
  bool claim(const std::string& key);
  void release(const std::string& key);
  bool holds(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

struct DetailWindowServices {
  connectbridge::Engine& engine;
  std::function<base::Status(const std::string& path)> reveal;
};

// The detail page's theme from the saved settings: "light" or "dark", else "system" (also when
// the settings cannot be read).
std::string detailTheme(const base::Result<connectprefs::Preferences>& settings);

// The 8 functions of a detail window, in the order they are bound. `services` must outlive them.
std::vector<NamedBinding> detailWindowBindings(const DetailTarget& target, const DetailWindowServices& services);

// Makes a window; WebWindow::create in the application.
using WindowFactory = std::function<std::unique_ptr<WebWindow>(const WebWindowOptions&)>;
// Runs work on the first thread, at a coming turn of its event loop; may drop it when the
// interface is shutting down.
using FirstThreadDispatch = std::function<void(std::function<void()>)>;

struct DetailWindowsSetup {
  DetailWindowServices services;
  connectlog::Logger& logger;
  WindowFactory makeWindow;
  FirstThreadDispatch dispatch;
  // The window whose web process detail pages share; none gives each its own. First thread.
  std::function<const WebWindow*()> sharesProcessWith;
  // Called on the first thread when the user presses the quit shortcut in a detail window.
  std::function<void()> quitShortcut;
  // How long a shown window's key keeps absorbing requests for it.
  std::chrono::milliseconds absorbRepeats = std::chrono::milliseconds(1500);
};

// Owns the open detail windows. Made and destroyed on the first thread; the windows end with it.
class DetailWindows {
 public:
  explicit DetailWindows(DetailWindowsSetup setup);
  ~DetailWindows();
  DetailWindows(const DetailWindows&) = delete;
  DetailWindows& operator=(const DetailWindows&) = delete;

  // Any thread, never fails: queues the opening of a window for the target onto the first thread
  // and returns before the window exists, or logs that one was opened a moment ago. Whatever goes
  // wrong while opening is logged.
  void open(const DetailTarget& target);

  // First thread: how many detail windows are open (shown and not yet released).
  int openCount() const;
  const DetailWindowRegistry& registry() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace desktop
