#pragma once

// Work started from the toolkit's thread that must not run on it: each task gets a thread of its
// own at once, so a task that waits (a confirmation dialog may stay up for 120 seconds) holds up
// neither the toolkit nor the tasks started after it.

#include <chrono>
#include <condition_variable>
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
  // Waits for the tasks started so far, but no longer than `limit`; the tasks still running then
  // are let go to end by themselves, so what they use must be theirs (held by shared ownership).
  // Returns how many were let go.
  int waitFor(std::chrono::milliseconds limit);

  // Any thread; never waits for a running task.
  void start(std::function<void()> task);

 private:
  // Shared with the tasks, which may outlive the group.
  struct Ends {
    std::mutex mu;
    std::condition_variable ended;
  };
  struct Running {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by Ends::mu
  };

  std::list<Running> takeAll();

  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
  std::mutex mu_;
  std::list<Running> running_;  // guarded by mu_
};

}  // namespace desktop
