#include "agent/internal/desktop/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace desktop {
namespace {

TEST(TaskGroup, LaterTasksRunWhileAnEarlierOneWaitsAndTheGroupWaitsForAll) {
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

}  // namespace
}  // namespace desktop
