// Manifest building over a file in the page cache, and decoding plus validating the manifest of a
// 1 TiB file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent/internal/transfer/manifest.h"

namespace {

// Two independent benchmarks share this unit: one builds a manifest from a real file on disk, the
// other decodes and validates a manifest held as JSON text. Each keeps its input in a
// function-local static, so the costly preparation happens once, outside the timed loop, however
// often the library calls the function. Fixed random seeds make the inputs the same on every run.
constexpr std::int64_t kMiB = 1024 * 1024;

// A file of random bytes that lives as long as the process and is read once, so it sits in the page
// cache when the benchmark runs.
class CachedFile {
 public:
  // Writes whole blocks of 1 MiB, so a size that is not a multiple of that is rounded up. Any
  // failure aborts, since a short file would falsify the throughput.
  explicit CachedFile(std::int64_t size) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tamlo-manifest-bench-XXXXXX";
    // mkstemp replaces the X characters inside path_ itself, so from here on path_ is the real
    // name that path() returns and the destructor removes.
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) std::abort();
    std::vector<char> block(static_cast<std::size_t>(kMiB));
    std::mt19937_64 random(42);
    for (std::int64_t written = 0; written < size; written += kMiB) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t r = random();
        std::memcpy(block.data() + i, &r, 8);
      }
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::close(fd);
    std::ifstream warm(path_, std::ios::binary);
    while (warm.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  ~CachedFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_ManifestBuild(benchmark::State& state) {
  const std::int64_t size = state.range(0) * kMiB;
  // Only the first call's size takes effect. With the one registered argument, 1024 (1 GiB), that
  // is harmless; a second argument would need its own file, or the byte count below would not
  // match what was read.
  static const CachedFile file(size);
  for (auto _ : state) {
    auto manifest = transfer::BuildManifest(base::Context::background(), file.path(), transfer::kDefaultChunkSizeBytes);
    if (!manifest) {
      state.SkipWithError(manifest.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ManifestBuild)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(3);

// The JSON that a page sends for a 1 TiB file: 262,144 chunks of 4 MiB.
std::string terabyteManifestJSON() {
  constexpr std::int64_t kChunks = 262'144;
  transfer::Manifest manifest{.path = "Projects/archive.tar",
                              .size = kChunks * transfer::kDefaultChunkSizeBytes,
                              .modifiedAt = base::parseRFC3339("2024-03-01T12:30:05.123456789Z").value(),
                              .chunkSizeBytes = transfer::kDefaultChunkSizeBytes,
                              .chunks = std::vector<transfer::Chunk>{}};
  std::mt19937_64 random(7);
  for (std::int64_t i = 0; i < kChunks; ++i) {
    const std::uint64_t r = random();
    // Hashing eight random bytes gives each chunk a well-formed digest of its own without any file
    // data behind it.
    const auto digest = transfer::sha256Hex(std::as_bytes(std::span(&r, 1)));
    manifest.chunks->push_back({i, i * transfer::kDefaultChunkSizeBytes, transfer::kDefaultChunkSizeBytes, digest});
  }
  return base::json::encode(manifest).value();
}

void BM_ManifestJSON(benchmark::State& state) {
  // Built on the first call, before the loop starts the timer.
  static const std::string json = terabyteManifestJSON();
  for (auto _ : state) {
    auto manifest = transfer::decodeManifest(json);
    if (!manifest) {
      state.SkipWithError(manifest.error().message().c_str());
      return;
    }
    // Validation gets the same chunk size that the manifest was generated with. A rejection ends
    // the benchmark with an error instead of timing a failure path.
    if (auto valid = transfer::validateManifest(transfer::kDefaultChunkSizeBytes, *manifest); !valid) {
      state.SkipWithError(valid.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(manifest);
  }
  // The rate is per byte of JSON text, not per byte of the 1 TiB file it describes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_ManifestJSON)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
