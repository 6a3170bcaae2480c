#pragma once
// Tasks run one after another, in the order given, on a thread that exists only while there is
// work: a process at rest keeps no thread for it.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace base {

class BackgroundQueue {
 public:
  BackgroundQueue() = default;
  // Runs what is queued, then waits for the thread.
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Queues the task and starts the thread when none runs. Never waits for a task; safe under the
  // caller's locks as long as no task takes them.
  void post(std::function<void()> task);

 private:
  void drain();

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool running_ = false;                     // guarded by mu_; the thread is past its last look at tasks_ once false
  std::thread thread_;                       // guarded by mu_
};

}  // namespace base
