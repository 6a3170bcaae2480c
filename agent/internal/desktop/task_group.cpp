#include "agent/internal/desktop/task_group.h"

#include <utility>

namespace desktop {

void TaskGroup::wait() {
  std::list<Running> all;
  {
    std::lock_guard lock(mu_);
    all.swap(running_);
  }
  for (Running& task : all) task.thread.join();
}

void TaskGroup::start(std::function<void()> task) {
  std::list<Running> finished;
  {
    std::lock_guard lock(mu_);
    // Threads whose task has returned end at once: joining them here keeps the list short.
    for (auto it = running_.begin(); it != running_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), running_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back({std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
  }
  for (Running& old : finished) old.thread.join();
}

}  // namespace desktop
