#include "agent/internal/base/background_queue.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

int threadsOfThisProcess() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  return condition();
}

TEST(BackgroundQueue, RunsTasksInOrderAndKeepsNoThreadAtRest) {
  // The first thread a process starts may bring a helper thread of a sanitizer's runtime, which
  // stays: it is counted at rest.
  std::thread([] {}).join();
  const int atRest = threadsOfThisProcess();
  BackgroundQueue queue;
  std::mutex mu;
  std::vector<int> ran;
  Signal release;
  // The first task holds the thread, so the others queue up behind it.
  queue.post([&] { release.waitFor(10s); });
  for (int i = 0; i < 5; ++i) {
    queue.post([&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
    });
  }
  EXPECT_EQ(threadsOfThisProcess(), atRest + 1);
  release.close();
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() == atRest; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  // Work after a rest starts a thread again.
  std::atomic<bool> again = false;
  queue.post([&] { again = true; });
  EXPECT_TRUE(eventually([&] { return again.load(); }));
}

TEST(BackgroundQueue, DestructionWaitsForTheQueuedTasks) {
  std::atomic<int> ran = 0;
  {
    BackgroundQueue queue;
    for (int i = 0; i < 3; ++i) {
      queue.post([&] {
        std::this_thread::sleep_for(20ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace base
