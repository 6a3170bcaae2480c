#pragma once
// Tasks that run after a delay, all on one thread of their own, in the order of their times: a
// thousand transfers waiting out their time in the list cost one thread, not a thousand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace base {

class Timers {
 public:
  Timers();
  // Stops, as stop() does.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs the task once the delay has passed, unless stop() comes first.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> task);
  // Drops every task that has not run and waits for one that is running; later tasks are ignored.
  // Not to be called from a task.
  void stop();
  // Tasks waiting to run.
  std::size_t pending() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                                                               // guarded by mu_
  std::thread thread_;
};

}  // namespace base
