#include "agent/internal/desktop/show_requests.h"

namespace desktop {

ShowOutcome waitForShowOrShutdown(const ShowQueues& queues, const base::Signal& shutdown) {
  base::Waiter waiter;
  waiter.add(shutdown);
  waiter.add(queues.window);
  waiter.add(queues.settings);
  for (;;) {
    if (shutdown.closed()) return ShowOutcome::Shutdown;
    if (queues.settings.tryTake()) return ShowOutcome::ShowSettings;
    if (queues.window.tryTake()) return ShowOutcome::ShowWindow;
    waiter.wait();
  }
}

ShowOutcome waitForShowOrWindowDone(const ShowQueues& queues, const base::Signal& windowDone) {
  return waitForShowOrShutdown(queues, windowDone);
}

}  // namespace desktop
