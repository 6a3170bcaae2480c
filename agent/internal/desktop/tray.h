#pragma once

// The tray item (an Ayatana AppIndicator, that is a StatusNotifierItem on the session bus): the
// product's mark, a title that carries the tooltip, and the menu
//
//   "Version <version>"  (disabled)
//   "Check for update"
//   "View transfers"
//   "Settings"
//   ----
//   "Quit Quorin Rededez"
//
// The item lives on the first thread, the one whose main loop (run elsewhere) serves the toolkit;
// other threads reach it through setTooltip, which queues its work there.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/desktop/quit_requester.h"
#include "agent/internal/desktop/show_requests.h"
#include "agent/internal/install/update_check.h"

namespace desktop {

struct TrayMenu {
  std::string version;
  // "View transfers" and "Settings" post here without waiting.
  ShowQueues queues;
  // "Quit Quorin Rededez" asks it with the source "tray", on a task of its own.
  std::shared_ptr<QuitRequester> quitRequester;
  // "Check for update" runs it on a task of its own; the result goes to the log only.
  std::function<install::UpdateCheckResult()> checkForUpdate;
};

inline constexpr std::chrono::milliseconds kTrayTeardownLimit{2000};

inline constexpr std::string_view kNoTrayMessage =
    "Quorin Rededez found no system tray to show its icon in (no StatusNotifierWatcher and no XEmbed tray)";

class Tray {
 public:
  // First thread, with the toolkit ready. Writes the icon to the user's runtime folder (the cache
  // folder when there is none); fails when it cannot.
  static base::Result<std::unique_ptr<Tray>> create(TrayMenu menu, std::shared_ptr<connectlog::Logger> logger);
  // First thread. Takes the item down, then waits for the menu's tasks still running, at most
  // kTrayTeardownLimit: a quit confirmation the user leaves on screen ends by itself later.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Any thread. The indicator has no tooltip of its own: the text becomes the item's title (a
  // host's tooltip) and its label (shown beside the icon by hosts that show labels).
  void setTooltip(const std::string& text);

  // Any thread. False while the session has neither a StatusNotifierWatcher nor an XEmbed tray:
  // the user then sees no icon, and a closed window can only be reopened by starting the
  // application again. True until the session bus has answered.
  bool trayVisible() const;

  struct State;

 private:
  explicit Tray(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::unique_ptr<class TaskGroup> tasks_;
};

}  // namespace desktop
