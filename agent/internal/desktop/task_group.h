#pragma once

// Work started from the toolkit's thread that must not run on it: each task gets a thread of its
// own at once, so a task that waits (a confirmation dialog may stay up for 120 seconds) holds up
// neither the toolkit nor the tasks started after it.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace desktop {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task still running.
  ~TaskGroup() { wait(); }

  // Waits for the tasks started so far.
  void wait();

  // Any thread; never waits for a running task.
  void start(std::function<void()> task);

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;
  std::list<Running> running_;  // guarded by mu_
};

}  // namespace desktop
