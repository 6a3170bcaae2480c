#include "agent/internal/base/worker_threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace base {

struct WorkerThreads::Worker {
  std::condition_variable wake;
  std::function<void()> task;  // guarded by the pool's mu_
};

namespace {

std::atomic<WorkerThreads*> sharedThreads{nullptr};

// In a child made by fork no thread of the parent exists, so the child starts a pool of its own;
// the parent's is left as it is, since one of its locks may have been held at the fork.
void forgetParentThreads() { sharedThreads.store(new WorkerThreads); }

}  // namespace

WorkerThreads& WorkerThreads::shared() {
  static const bool registered = [] {
    sharedThreads.store(new WorkerThreads);  // never destroyed: tasks may run past static destruction
    ::pthread_atfork(nullptr, nullptr, forgetParentThreads);
    return true;
  }();
  (void)registered;
  return *sharedThreads.load();
}

WorkerThreads::~WorkerThreads() {
  std::unique_lock lock(mu_);
  closing_ = true;
  for (Worker* worker : waiting_) worker->wake.notify_one();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerThreads::run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!waiting_.empty()) {
    Worker* worker = waiting_.back();
    waiting_.pop_back();
    worker->task = std::move(task);
    worker->wake.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  auto worker = std::make_unique<Worker>();
  worker->task = std::move(task);
  try {
    std::thread([this, worker = worker.get()] { serve(worker); }).detach();
  } catch (...) {
    lock.lock();
    --threads_;
    throw;
  }
  (void)worker.release();  // the thread owns it now
}

std::size_t WorkerThreads::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void WorkerThreads::serve(Worker* worker) {
  const std::unique_ptr<Worker> owned(worker);
  std::unique_lock lock(mu_);
  while (worker->task) {
    std::function<void()> task = std::move(worker->task);
    worker->task = nullptr;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the thread waits
    lock.lock();
    if (closing_) break;
    waiting_.push_back(worker);
    const bool given = worker->wake.wait_for(lock, linger_, [&] { return worker->task != nullptr || closing_; });
    if (!given || !worker->task) {
      std::erase(waiting_, worker);
      break;
    }
  }
  --threads_;
  if (closing_) gone_.notify_all();
}

}  // namespace base
