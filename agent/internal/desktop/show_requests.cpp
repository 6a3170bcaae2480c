#include "agent/internal/desktop/show_requests.h"

namespace desktop {

bool DetailOpener::open(const std::string& kind, const std::string& id) {
  // Held while the opener runs, so serve() can wait for a running request to end.
  std::lock_guard lock(mu_);
  if (!opener_) return false;
  opener_(kind, id);
  return true;
}

void DetailOpener::serve(Open opener) {
  std::lock_guard lock(mu_);
  opener_ = std::move(opener);
}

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
