/*
 * Checks how a byte limiter turns admitted bytes into sleeps, holds callers during a pause and
 * lets a stop signal end either wait. The tests of exact sleeps inject a clock that moves only on
 * request, so each expected duration follows from bytes, rate and elapsed time. The pause tests
 * start real threads and go on once the limiter counts them as held.
 */
#include "agent/internal/connectbridge/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace connectbridge {
namespace {

using namespace std::chrono_literals;

// Time stands still unless a test moves it; sleeps are recorded, not slept.
class FakeClock {
 public:
  // The callbacks keep a pointer to this object, so it must outlive the limiter; declared first in
  // each test, it is destroyed last.
  LimiterClock clock() {
    return {
        .now = [this] {
          std::lock_guard lock(mu);
          return at;
        },
        .sleep = [this](const base::Signal& stop, std::chrono::nanoseconds duration) {
          std::lock_guard lock(mu);
          slept.push_back(duration);
          // Reports a full sleep without moving time, so later callers still meet the whole debt.
          return !stop.closed();
        },
    };
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu);
    at += by;
  }
  std::vector<std::chrono::nanoseconds> takeSleeps() {
    std::lock_guard lock(mu);
    return std::exchange(slept, {});
  }

 private:
  std::mutex mu;
  std::chrono::steady_clock::time_point at{std::chrono::hours(1)};
  std::vector<std::chrono::nanoseconds> slept;
};

using Sleeps = std::vector<std::chrono::nanoseconds>;

// Spins with no timeout: a count that is never reached hangs the test.
void waitUntilHeld(const byteRateLimiter& limiter, int callers) {
  while (limiter.heldCallers() != callers) std::this_thread::yield();
}

TEST(ByteRateLimiter, CallersSleepOffTheDebtOfEveryoneBeforeThem) {
  FakeClock time;
  byteRateLimiter limiter(time.clock());
  base::Signal stop;
  limiter.setLimit(1'000'000);
  ASSERT_TRUE(limiter.wait(4'194'304, stop));
  time.advance(500ms);
  ASSERT_TRUE(limiter.wait(4'194'304, stop));
  const Sleeps slept = time.takeSleeps();
  ASSERT_EQ(slept.size(), 2u);
  EXPECT_NEAR(slept[0].count(), 4'194'304'000, 1);
  // Half a second pays back 500,000 of the first 4,194,304 bytes, leaving 3,694,304 owed; the
  // second call raises that to 7,888,608 bytes, or 7.888608 s at 1,000,000 bytes a second.
  EXPECT_NEAR(slept[1].count(), 8'388'608'000 - 500'000'000, 1);

  // Removing the limit lets later callers through at once, debt or not.
  limiter.setLimit(0);
  EXPECT_EQ(limiter.getLimit(), 0);
  ASSERT_TRUE(limiter.wait(10'000'000, stop));
  EXPECT_TRUE(time.takeSleeps().empty());
}

TEST(ByteRateLimiter, BurstIsOneSecondsWorth) {
  FakeClock time;
  byteRateLimiter limiter(time.clock());
  base::Signal stop;
  limiter.setLimit(1'000'000);
  // Ten idle seconds save 1,000,000 tokens, not 10,000,000: the two halves use them up and the
  // next byte costs a millionth of a second, which is 1000 ns.
  time.advance(10s);
  ASSERT_TRUE(limiter.wait(500'000, stop));
  ASSERT_TRUE(limiter.wait(500'000, stop));
  EXPECT_TRUE(time.takeSleeps().empty());
  ASSERT_TRUE(limiter.wait(1, stop));
  EXPECT_EQ(time.takeSleeps(), (Sleeps{1000ns}));
}

TEST(ByteRateLimiter, NothingIsCountedWhileUnlimited) {
  FakeClock time;
  byteRateLimiter limiter(time.clock());
  base::Signal stop;
  ASSERT_TRUE(limiter.wait(1'000'000'000, stop));
  time.advance(100s);
  limiter.setLimit(1000);
  ASSERT_TRUE(limiter.wait(1000, stop));  // one second's burst after the long unlimited spell
  ASSERT_TRUE(limiter.wait(500, stop));
  EXPECT_EQ(time.takeSleeps(), (Sleeps{500ms}));
}

TEST(ByteRateLimiter, LoweringTheLimitCapsTheSavedTokens) {
  FakeClock time;
  byteRateLimiter limiter(time.clock());
  base::Signal stop;
  limiter.setLimit(1000);
  time.advance(2s);
  ASSERT_TRUE(limiter.wait(1, stop));  // 999 tokens left
  limiter.setLimit(100);
  EXPECT_EQ(limiter.getLimit(), 100);
  // The cut to 100 leaves 100 of the 999 tokens; 150 bytes overdraw them by 50, which takes 500 ms
  // at the new rate.
  ASSERT_TRUE(limiter.wait(150, stop));
  EXPECT_EQ(time.takeSleeps(), (Sleeps{500ms}));
}

TEST(ByteRateLimiter, GetLimitIsZeroWhenUnlimited) {
  byteRateLimiter limiter;
  for (const auto& [set, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 0}, {-5, 0}, {1500, 1500}, {1, 1}}) {
    limiter.setLimit(set);
    EXPECT_EQ(limiter.getLimit(), want) << set;
  }
}

TEST(ByteRateLimiter, ResumeReleasesEveryHeldCallerIntoTheRateLimit) {
  FakeClock time;
  byteRateLimiter limiter(time.clock());
  limiter.setLimit(1000);
  limiter.setPaused(true);
  limiter.setPaused(true);  // pausing twice is one pause: one resume must release everyone
  base::Signal stop;
  std::vector<std::thread> callers;
  // char, not bool: the threads write neighbouring elements at once, and std::vector<bool> packs
  // those into shared bytes.
  std::vector<char> passed(3, 0);
  for (int i = 0; i < 3; ++i) callers.emplace_back([&, i] { passed[i] = limiter.wait(1000, stop); });
  waitUntilHeld(limiter, 3);
  EXPECT_TRUE(time.takeSleeps().empty());
  limiter.setPaused(false);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(passed, (std::vector<char>{1, 1, 1}));
  Sleeps slept = time.takeSleeps();
  // Threads may be released in any order, so which one sleeps longest is open; the set of sleeps
  // is not.
  std::ranges::sort(slept);
  EXPECT_EQ(slept, (Sleeps{1s, 2s, 3s})) << "released callers pass the limit in turn";
  EXPECT_EQ(limiter.heldCallers(), 0);
}

TEST(ByteRateLimiter, StopEndsAWaitHeldByThePause) {
  byteRateLimiter limiter;
  limiter.setPaused(true);
  base::Signal stop;
  bool passed = true;
  std::thread caller([&] { passed = limiter.wait(1, stop); });
  waitUntilHeld(limiter, 1);
  stop.close();
  caller.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(limiter.heldCallers(), 0);
  EXPECT_FALSE(limiter.wait(1, stop)) << "an already stopped caller is not held";
  EXPECT_TRUE(limiter.wait(0, stop)) << "nothing to admit";
}

TEST(ByteRateLimiter, StopEndsTheDebtSleep) {
  byteRateLimiter limiter;  // the real clock: the sleep would last a day
  limiter.setLimit(1);
  base::Signal stop;
  bool passed = true;
  std::thread caller([&] { passed = limiter.wait(86'400, stop); });
  // The close may come before or during the sleep; both must end in false, and a sleep that
  // ignored it would block the join for 86,400 s.
  stop.close();
  caller.join();
  EXPECT_FALSE(passed);
}

}  // namespace
}  // namespace connectbridge
