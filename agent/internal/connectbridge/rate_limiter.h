#pragma once

// A token bucket in bytes per second that also holds callers while paused. A caller goes at once
// and then sleeps off the debt it left, so one large chunk passes whole and later callers queue up
// behind the debt of earlier ones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "agent/internal/base/context.h"

namespace connectbridge {

// Time as the limiter sees it; tests replace both.
struct LimiterClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Sleeps for the duration unless stop closes first; true when the duration ran out.
  std::function<bool(const base::Signal& stop, std::chrono::nanoseconds duration)> sleep;

  static LimiterClock real();
};

class byteRateLimiter {
 public:
  // Unlimited, not paused, with an empty bucket.
  byteRateLimiter() : byteRateLimiter(LimiterClock::real()) {}
  explicit byteRateLimiter(LimiterClock clock);
  byteRateLimiter(const byteRateLimiter&) = delete;
  byteRateLimiter& operator=(const byteRateLimiter&) = delete;

  // Admits `bytes` (nothing to do for 0 or less): holds the caller while paused, then spends the
  // bytes and sleeps off any debt. False when stop closed first, at once even while paused: the
  // caller must then not forward the bytes.
  bool wait(std::int64_t bytes, const base::Signal& stop);

  // Bytes per second; 0 or less removes the limit. Sleeps already begun keep their length.
  void setLimit(std::int64_t bytesPerSecond);
  // The limit in whole bytes per second, 0 when unlimited.
  std::int64_t getLimit() const;

  // Pausing holds every later wait; resuming releases all held callers at once.
  void setPaused(bool paused);
  // Callers held by the pause right now.
  int heldCallers() const;

 private:
  // Brings the bucket up to date and spends `bytes`; the debt to sleep off, if any.
  std::optional<std::chrono::nanoseconds> spendLocked(std::int64_t bytes);

  const LimiterClock clock;
  mutable std::mutex mu;
  double limit = 0;
  double tokens = 0;
  std::chrono::steady_clock::time_point lastRefill;
  bool paused = false;
  base::Signal resumed;  // a fresh one per pause, closed on resume
  int held = 0;
};

}  // namespace connectbridge
