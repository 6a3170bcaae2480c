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

// Waits, while no main window is open, for the first of: shutdown (do not open), a settings
// request (open on Settings), a window request (open).
ShowOutcome waitForShowOrShutdown(const ShowQueues& queues, const base::Signal& shutdown);

// The same while a window is open, until `windowDone` closes (then Shutdown).
ShowOutcome waitForShowOrWindowDone(const ShowQueues& queues, const base::Signal& windowDone);

}  // namespace desktop
