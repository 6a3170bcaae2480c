// The byte-rate limiter under real time: how close concurrent callers come to the limit plus the
// one-second burst, and what a wait costs when there is no limit.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/internal/connectbridge/rate_limiter.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Small against both rates, so that counting whole chunks blurs the figure by well under 1 %.
constexpr std::int64_t kChunk = 256 * 1024;

// How long each accuracy case runs; TAMLO_LIMITER_BENCH_SECONDS changes it.
std::chrono::duration<double> runLength() {
  const char* text = std::getenv("TAMLO_LIMITER_BENCH_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return std::chrono::duration<double>(seconds > 0 ? seconds : 3.0);
}

// Callers pass chunks for the run's length; only bytes whose wait ended within it count. The
// bucket starts full (one second's worth), the worst case for the bound limit × (length + 1 s).
void BM_LimiterAccuracy(benchmark::State& state) {
  const auto limit = state.range(0);
  const auto callers = static_cast<int>(state.range(1));
  const auto length = runLength();
  double passed = 0;
  for (auto _ : state) {
    connectbridge::byteRateLimiter limiter;
    limiter.setLimit(limit);
    std::this_thread::sleep_for(1s);  // the refill after this idle second fills the bucket

    base::Signal stop;
    std::atomic<std::int64_t> bytes{0};
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(length);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&] {
        while (limiter.wait(kChunk, stop) && Clock::now() <= deadline) bytes += kChunk;
      });
    }
    std::this_thread::sleep_until(deadline);
    stop.close();  // ends the sleeps still running
    for (auto& thread : threads) thread.join();
    passed = static_cast<double>(bytes.load());
  }
  const double seconds = length.count();
  state.counters["achieved_Bps"] = passed / seconds;
  state.counters["limit_Bps"] = static_cast<double>(limit);
  state.counters["bound_ratio"] = passed / (static_cast<double>(limit) * (seconds + 1));
}
BENCHMARK(BM_LimiterAccuracy)
    ->ArgsProduct({{10'000'000, 200'000'000}, {1, 4, 16}})
    ->ArgNames({"limit", "callers"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// What every chunk pays when neither the transfer nor the bridge has a limit.
void BM_LimiterUnlimitedWait(benchmark::State& state) {
  connectbridge::byteRateLimiter limiter;
  base::Signal stop;
  for (auto _ : state) benchmark::DoNotOptimize(limiter.wait(kChunk, stop));
}
BENCHMARK(BM_LimiterUnlimitedWait);

}  // namespace

BENCHMARK_MAIN();
