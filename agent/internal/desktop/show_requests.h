#pragma once

// Requests to show the main window, or to show it on its Settings panel. Each kind waits in a
// queue of one slot, so a burst of requests shows the window once; producers (the bridge's
// show-window route, pairing, the tray) never wait.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/mailbox.h"

namespace desktop {

struct ShowRequest {};

// Where requests to open a detail window (kind, id) go while the interface runs. Any thread.
class DetailOpener {
 public:
  using Open = std::function<void(const std::string& kind, const std::string& id)>;
  // False when no interface takes the request.
  bool open(const std::string& kind, const std::string& id);
  // Serves requests with `opener` from now on, or none when it is empty; once this returns, the
  // previous opener is no longer running.
  void serve(Open opener);

 private:
  std::mutex mu_;
  Open opener_;
};

struct ShowQueues {
  base::Mailbox<ShowRequest> window;
  base::Mailbox<ShowRequest> settings;
  std::shared_ptr<DetailOpener> details = std::make_shared<DetailOpener>();
};

enum class ShowOutcome { Shutdown, ShowWindow, ShowSettings };

// Waits for the first of: `until` closing (Shutdown: the interface shuts down, or the open window's
// loop has ended), a settings request (show on Settings), a window request (show).
ShowOutcome waitForShowOrShutdown(const ShowQueues& queues, const base::Signal& until);

}  // namespace desktop
