// A download through the headless application: the page only bootstraps and starts it; the
// application dials the reference storage agent on loopback, verifies every 4 MiB chunk's SHA-256,
// writes it at its offset into a partial file, flushes that to stable storage and renames it into
// place. The rate is over the writing phase (the status's startedAtMs to completedAtMs), so the
// agent's own hashing of the stored file before it answers is left out.
// Prints "NAME: VALUE UNIT" lines; bench/run adds the ceilings and the ratios.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/app.h"
#include "tests/support/http.h"
#include "bench/bridge_bench_support.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kChunk = 4 * 1024 * 1024;

using benchsupport::fail;
using benchsupport::processUsage;

// The stored file: every chunk different, written one block at a time.
void writeStoredFile(const std::string& path, std::int64_t chunks) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(static_cast<std::size_t>(kChunk), '\0');
  for (std::int64_t c = 0; c < chunks; ++c) {
    std::uint64_t x = static_cast<std::uint64_t>(c) * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!out.flush()) fail("could not write the stored file " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 2048;
  const std::int64_t chunks = std::max<std::int64_t>(1, mib / 4);
  benchsupport::BenchAgent agent;
  writeStoredFile(agent.data() + "/bench/big.bin", chunks);
  testsupport::RunningApp app;
  const std::string downloads = app.home() + "/Downloads";

  const std::vector<std::pair<std::string, std::string>> page = {{"Origin", testsupport::kPortalOrigin},
                                                                 {"Content-Type", "application/json"}};
  const std::string settings = R"({"downloadDirectory":")" + downloads + R"(","lowDiskSpacePercent":0})";
  if (auto r = testsupport::httpRequest(app.port(), "PUT", "/v1/preferences", page, settings); !r || r->status != 200) {
    fail("preferences: " + (r ? r->body : "no answer"));
  }
  const std::string id = "bench-download";
  const std::string payload = agent.assign({"--transfer-id", id, "--operation", "download", "--path",
                                            "bench/big.bin", "--chunk-size", std::to_string(kChunk)});
  const std::string token(boost::json::parse(payload).at("token").as_string());
  auto withToken = page;
  withToken.emplace_back("Authorization", "Bearer " + token);
  const std::string base = "/v1/transfers/" + id;
  if (auto r = testsupport::httpRequest(app.port(), "POST", base + "/session", page, payload); !r || r->status != 204) {
    fail("bootstrap: " + (r ? r->body : "no answer"));
  }

  const auto [cpuBefore, ignored] = processUsage(app.process().pid());
  if (auto r = testsupport::httpRequest(app.port(), "POST", base + "/start", withToken); !r || r->status != 202) {
    fail("start: " + (r ? r->body : "no answer"));
  }
  boost::json::object status;
  for (;;) {
    auto r = testsupport::httpRequest(app.port(), "GET", base + "/status", withToken);
    if (!r || r->status != 200) fail("status: " + (r ? r->body : "no answer"));
    status = boost::json::parse(r->body).as_object();
    if (status.at("state") == "completed") break;
    if (status.at("state") == "failed" || status.at("state") == "cancelled") fail("download: " + r->body);
    std::this_thread::sleep_for(20ms);
  }
  const auto [cpuAfter, peakKiB] = processUsage(app.process().pid());

  const double bytes = static_cast<double>(chunks * kChunk);
  if (std::filesystem::file_size(downloads + "/big.bin") != static_cast<std::uintmax_t>(bytes)) {
    fail("the downloaded file has the wrong size");
  }
  const double seconds =
      static_cast<double>(status.at("completedAtMs").as_int64() - status.at("startedAtMs").as_int64()) / 1000;
  std::printf("bridge-download: %.0f MB/s\n", bytes / seconds / 1e6);
  std::printf("bridge-download-cpu: %.2f s/GiB (the application)\n", (cpuAfter - cpuBefore) / (bytes / (1u << 30)));
  std::printf("bridge-download-peak-rss: %ld MiB (the application)\n", peakKiB / 1024);
  std::filesystem::remove(downloads + "/big.bin");
  return 0;
}
