/*
 * Gives each task its own thread and keeps the handles in a list until they are joined or
 * detached. A task sets its done flag under the mutex in the shared `ends_` block; the bounded
 * wait sleeps on that, and start() checks it to collect finished threads.
 */
#include "agent/internal/desktop/task_group.h"

#include <utility>

namespace desktop {

// Emptying the list under the lock lets callers join without holding it, so start() is not held
// up, and hands each thread to exactly one caller.
std::list<TaskGroup::Running> TaskGroup::takeAll() {
  std::list<Running> all;
  std::lock_guard lock(mu_);
  all.swap(running_);
  return all;
}

void TaskGroup::wait() {
  for (Running& task : takeAll()) task.thread.join();
}

int TaskGroup::waitFor(std::chrono::milliseconds limit) {
  // One deadline covers the whole list, so several stuck tasks cost `limit` once, not once each.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int letGo = 0;
  for (Running& task : takeAll()) {
    bool ended = false;
    {
      std::unique_lock lock(ends_->mu);
      ended = ends_->ended.wait_until(lock, deadline, [&task] { return *task.done; });
    }
    if (ended) {
      task.thread.join();
    } else {
      task.thread.detach();
      ++letGo;
    }
  }
  return letGo;
}

void TaskGroup::start(std::function<void()> task) {
  std::list<Running> finished;
  {
    std::lock_guard lock(mu_);
    // Threads whose task has returned end at once: joining them here keeps the list short.
    {
      std::lock_guard endsLock(ends_->mu);
      for (auto it = running_.begin(); it != running_.end();) {
        auto next = std::next(it);
        if (*it->done) finished.splice(finished.end(), running_, it);
        it = next;
      }
    }
    auto done = std::make_shared<bool>(false);
    running_.push_back({std::thread([task = std::move(task), done, ends = ends_] {
                          task();
                          std::lock_guard lock(ends->mu);
                          *done = true;
                          ends->ended.notify_all();
                        }),
                        done});
  }
  for (Running& old : finished) old.thread.join();
}

}  // namespace desktop
