#pragma once
// Threads kept for a while after their task ends, for work that starts a thread per item (a
// stream, an upload session): the next item takes a waiting thread instead of paying for a new
// one and for faulting its stack in again. Every task starts at once, on a waiting thread or a
// new one; there is no cap. A thread that has waited kLinger with nothing to do ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace base {

class WorkerThreads {
 public:
  static constexpr std::chrono::seconds kLinger{5};

  // The process's threads. A child process made by fork starts with none waiting.
  static WorkerThreads& shared();

  explicit WorkerThreads(std::chrono::milliseconds linger = kLinger) : linger_(linger) {}
  // Waiting threads are told to end; running tasks go on, and their threads end after them.
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs the task on a waiting thread, or on a new one; throws std::system_error when a thread
  // is needed and cannot be started.
  void run(std::function<void()> task);

  // Threads waiting for a task now.
  std::size_t waiting() const;

 private:
  struct Worker;
  void serve(Worker* worker);

  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable gone_;  // a thread left after this pool's destructor started
  std::vector<Worker*> waiting_;  // guarded by mu_; newest last
  std::size_t threads_ = 0;       // guarded by mu_
  bool closing_ = false;          // guarded by mu_
};

}  // namespace base
