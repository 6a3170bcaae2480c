#include "agent/internal/connectbridge/rate_limiter.h"

#include <algorithm>

namespace connectbridge {

LimiterClock LimiterClock::real() {
  return {
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](const base::Signal& stop, std::chrono::nanoseconds duration) { return !stop.waitFor(duration); },
  };
}

byteRateLimiter::byteRateLimiter(LimiterClock clock) : clock(std::move(clock)), lastRefill(this->clock.now()) {}

bool byteRateLimiter::wait(std::int64_t bytes, const base::Signal& stop) {
  if (bytes <= 0) return true;
  std::unique_lock lock(mu);
  while (paused) {
    if (stop.closed()) return false;
    const base::Signal resume = resumed;
    ++held;
    lock.unlock();
    {
      base::Waiter wake;
      wake.add(resume);
      wake.add(stop);
      while (!resume.closed() && !stop.closed()) wake.wait();
    }
    lock.lock();
    --held;
  }
  if (stop.closed()) return false;
  const auto debt = spendLocked(bytes);
  lock.unlock();
  // The debt is measured with the limit in force when the bytes were spent, so changing the limit
  // meanwhile neither shortens nor lengthens this sleep.
  if (debt) return clock.sleep(stop, *debt);
  return true;
}

std::optional<std::chrono::nanoseconds> byteRateLimiter::spendLocked(std::int64_t bytes) {
  if (limit <= 0) return std::nullopt;  // nothing is counted while unlimited
  const auto now = clock.now();
  const double elapsed = std::chrono::duration<double>(now - lastRefill).count();
  lastRefill = now;
  tokens = std::min(tokens + elapsed * limit, limit);
  tokens -= static_cast<double>(bytes);
  if (tokens >= 0) return std::nullopt;
  // Capped far beyond any real sleep, so a tiny limit cannot overflow the duration.
  constexpr double kLongestSleepNs = 1e18;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(-tokens / limit * 1e9, kLongestSleepNs)));
}

void byteRateLimiter::setLimit(std::int64_t bytesPerSecond) {
  std::lock_guard lock(mu);
  limit = static_cast<double>(bytesPerSecond);
  if (limit > 0 && tokens > limit) tokens = limit;
}

std::int64_t byteRateLimiter::getLimit() const {
  std::lock_guard lock(mu);
  return limit <= 0 ? 0 : static_cast<std::int64_t>(limit);
}

void byteRateLimiter::setPaused(bool pause) {
  std::lock_guard lock(mu);
  if (pause == paused) return;
  paused = pause;
  if (pause) {
    resumed = base::Signal();
  } else {
    resumed.close();
  }
}

int byteRateLimiter::heldCallers() const {
  std::lock_guard lock(mu);
  return held;
}

}  // namespace connectbridge
