#include "agent/internal/base/background_queue.h"

namespace base {

BackgroundQueue::~BackgroundQueue() {
  std::thread last;
  {
    std::lock_guard lock(mu_);
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

void BackgroundQueue::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (running_) return;
  // A thread that found the queue empty has let go of everything; this join only waits for it to
  // leave.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([this] { drain(); });
}

void BackgroundQueue::drain() {
  std::unique_lock lock(mu_);
  while (!tasks_.empty()) {
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the next look
    lock.lock();
  }
  running_ = false;
}

}  // namespace base
