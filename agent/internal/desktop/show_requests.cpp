#include "agent/internal/desktop/show_requests.h"

namespace desktop {

ShowOutcome waitForShowOrShutdown(const ShowQueues& queues, const base::Signal& until) {
  base::Waiter waiter;
  waiter.add(until);
  waiter.add(queues.window);
  waiter.add(queues.settings);
  for (;;) {
    if (until.closed()) return ShowOutcome::Shutdown;
    if (queues.settings.tryTake()) return ShowOutcome::ShowSettings;
    if (queues.window.tryTake()) return ShowOutcome::ShowWindow;
    waiter.wait();
  }
}

}  // namespace desktop
