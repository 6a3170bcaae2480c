/*
 * Uses latches to hold one task open while others start, then checks what the destructor and the
 * bounded wait do with it.
 */
#include "agent/internal/desktop/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

namespace desktop {
namespace {

TEST(TaskGroup, LaterTasksRunWhileAnEarlierOneWaitsAndTheGroupWaitsForAll) {
  // The latches and the flag are declared outside the inner scope because the tasks use them by
  // reference until the group's destructor has joined the threads.
  std::latch release(1);
  std::latch secondRan(1);
  std::atomic<bool> firstEnded = false;
  {
    TaskGroup tasks;
    tasks.start([&] {
      release.wait();
      firstEnded = true;
    });
    tasks.start([&] { secondRan.count_down(); });
    // Would never return if the second task queued behind the first.
    secondRan.wait();
    for (int i = 0; i < 20; ++i) tasks.start([] {});
    EXPECT_FALSE(firstEnded);
    release.count_down();
  }
  EXPECT_TRUE(firstEnded);
}

TEST(TaskGroup, ABoundedWaitJoinsWhatEndedInTimeAndLetsTheRestGo) {
  auto release = std::make_shared<std::latch>(1);
  auto stillRunningEnded = std::make_shared<std::atomic<bool>>(false);
  TaskGroup tasks;
  tasks.start([] {});
  tasks.start([release, stillRunningEnded] {
    release->wait();
    *stillRunningEnded = true;
  });
  EXPECT_EQ(tasks.waitFor(std::chrono::milliseconds(100)), 1);
  EXPECT_EQ(tasks.waitFor(std::chrono::milliseconds(100)), 0) << "a task let go is no longer the group's";
  release->count_down();
  // The detached thread cannot be joined, so the test polls its flag: up to 500 sleeps of 10 ms,
  // about 5 seconds.
  for (int i = 0; i < 500 && !*stillRunningEnded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*stillRunningEnded);
}

}  // namespace
}  // namespace desktop
