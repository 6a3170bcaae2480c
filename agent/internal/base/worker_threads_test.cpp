#include "agent/internal/base/worker_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  return condition();
}

std::thread::id runAndWait(WorkerThreads& threads) {
  std::promise<std::thread::id> ran;
  threads.run([&] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

// A task after another has ended runs on the same thread; the thread ends once it has waited long
// enough with nothing to do.
TEST(WorkerThreads, ReusesAWaitingThreadAndLetsItGo) {
  WorkerThreads threads(200ms);
  const std::thread::id first = runAndWait(threads);
  ASSERT_TRUE(eventually([&] { return threads.waiting() == 1; }));
  EXPECT_EQ(runAndWait(threads), first);
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_TRUE(eventually([&] { return threads.waiting() == 0; }));
  EXPECT_NE(runAndWait(threads), std::thread::id{});  // a new thread once the old one has gone
}

// Every task starts at once: tasks that each wait for all the others all finish.
TEST(WorkerThreads, RunsEveryTaskAtOnce) {
  WorkerThreads threads;
  constexpr int kTasks = 24;
  std::latch allStarted(kTasks), allDone(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    threads.run([&] {
      allStarted.arrive_and_wait();
      allDone.count_down();
    });
  }
  allDone.wait();
  EXPECT_TRUE(eventually([&] { return threads.waiting() == kTasks; }));
}

// The pool's end waits for a task still running, and what the task holds is let go first.
TEST(WorkerThreads, EndingThePoolWaitsForRunningTasks) {
  auto held = std::make_shared<int>(1);
  std::atomic<bool> finished = false;
  {
    WorkerThreads threads;
    threads.run([&finished, held] {
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    runAndWait(threads);
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(held.use_count(), 1);
}

// A child made by fork has none of its parent's threads: its own tasks still run.
TEST(WorkerThreads, AForkedChildRunsTasksOnThreadsOfItsOwn) {
  runAndWait(WorkerThreads::shared());
  ASSERT_TRUE(eventually([] { return WorkerThreads::shared().waiting() > 0; }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ran = WorkerThreads::shared().waiting() == 0 && runAndWait(WorkerThreads::shared()) != std::thread::id{};
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace base
