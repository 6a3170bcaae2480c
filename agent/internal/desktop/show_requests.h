#pragma once

// Requests to show the main window, or to show it on its Settings panel. Each kind waits in a
// queue of one slot, so a burst of requests shows the window once; producers (the bridge's
// show-window route, pairing, the tray) never wait.

#include "agent/internal/base/context.h"
#include "agent/internal/base/mailbox.h"

namespace desktop {

struct ShowRequest {};

struct ShowQueues {
  base::Mailbox<ShowRequest> window;
  base::Mailbox<ShowRequest> settings;
};

enum class ShowOutcome { Shutdown, ShowWindow, ShowSettings };

// Waits for the first of: `until` closing (Shutdown: the interface shuts down, or the open window's
// loop has ended), a settings request (show on Settings), a window request (show).
ShowOutcome waitForShowOrShutdown(const ShowQueues& queues, const base::Signal& until);

}  // namespace desktop
