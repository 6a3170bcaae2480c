/*
 * Adds five tasks out of order and one an hour away, then checks the order they ran in and that
 * stop() drops what is left and refuses more.
 */
#include "agent/internal/base/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Timers, RunInTheOrderOfTheirTimesAndStopDropsTheRest) {
  Timers timers;
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> count = 0;
  for (int i : {5, 1, 3, 2, 4}) {
    timers.after(i * 20ms, [&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
      ++count;
    });
  }
  timers.after(1h, [&] { ADD_FAILURE() << "a dropped task ran"; });
  // Polls for at most about five seconds, so a lost task fails the checks instead of hanging the
  // test.
  for (int i = 0; i < 500 && count < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(timers.pending(), 1u);
  timers.stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
  timers.after(0ms, [&] { ADD_FAILURE() << "a task after stop ran"; });
  EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace
}  // namespace base
