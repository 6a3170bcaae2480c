/*
 * Runs delayed tasks on one thread, which sleeps until the earliest entry of a map ordered by time
 * is due. after() and stop() change the map under the mutex and wake the thread, which then looks
 * at the state afresh. Tasks with equal times run in the order they were added.
 */
#include "agent/internal/base/timers.h"

namespace base {

Timers::Timers() : thread_([this] { run(); }) {}

Timers::~Timers() { stop(); }

void Timers::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  changed_.notify_one();
}

void Timers::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
    changed_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

std::size_t Timers::pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void Timers::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (tasks_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = tasks_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      changed_.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    tasks_.erase(first);
    // The task runs without the lock, so it may call after() itself.
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
}

}  // namespace base
