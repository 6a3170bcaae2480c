// A page-fed upload through the headless application: a client on loopback sends the chunks of a
// file of N MiB with 6 requests in flight (as a browser does per host) to the bridge, which hashes
// them and sends them over QUIC to the reference storage agent, which verifies them again.
// Prints "NAME: VALUE UNIT" lines; bench/run adds the SHA-256 ceiling and the ratio.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent/internal/base/json.h"
#include "agent/internal/transfer/manifest.h"
#include "tests/support/app.h"
#include "tests/support/http.h"
#include "bench/bridge_bench_support.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kChunk = 4 * 1024 * 1024;
constexpr int kInFlight = 6;

using benchsupport::fail;
using benchsupport::processUsage;

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 2048;
  const std::int64_t chunks = std::max<std::int64_t>(1, mib / 4);
  benchsupport::BenchAgent agent;
  testsupport::RunningApp app;

  // The file repeats one block, so the client's memory is one chunk; every chunk is still hashed
  // by the bridge and by the agent.
  std::string block(static_cast<std::size_t>(kChunk), '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  transfer::Manifest manifest{.path = "bench/big.bin", .size = chunks * kChunk, .chunkSizeBytes = kChunk};
  const std::string digest = transfer::sha256Hex(std::as_bytes(std::span(block)));
  manifest.chunks.emplace();
  for (std::int64_t i = 0; i < chunks; ++i) manifest.chunks->push_back({i, i * kChunk, kChunk, digest});
  const std::string manifestText = base::json::encode(manifest).value();

  const std::string id = "bench-upload";
  const std::string payload = agent.assign({"--transfer-id", id, "--operation", "upload", "--path", "bench/big.bin",
                                            "--chunk-size", std::to_string(kChunk)});
  const std::string token(boost::json::parse(payload).at("token").as_string());
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Origin", testsupport::kPortalOrigin}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  const std::string base = "/v1/transfers/" + id;
  if (auto r = testsupport::httpRequest(app.port(), "POST", base + "/session", {headers[0], headers[1]}, payload); !r || r->status != 204) {
    fail("bootstrap: " + (r ? r->body : "no answer"));
  }

  const auto [cpuBefore, ignored] = processUsage(app.process().pid());
  const auto started = std::chrono::steady_clock::now();
  if (auto r = testsupport::httpRequest(app.port(), "PUT", base + "/manifest", headers, manifestText); !r || r->status != 200) {
    fail("manifest: " + (r ? r->body : "no answer"));
  }
  std::atomic<std::int64_t> next = 0;
  std::atomic<bool> failed = false;
  std::vector<std::thread> clients;
  for (int c = 0; c < kInFlight; ++c) {
    clients.emplace_back([&] {
      testsupport::HttpConnection connection(app.port());
      for (std::int64_t i; (i = next++) < chunks && !failed;) {
        if (!connection.send(testsupport::requestText("PUT", base + "/chunks/" + std::to_string(i), headers, block))) {
          failed = true;
          return;
        }
        auto answer = connection.read();
        if (!answer || answer->status != 204) {
          std::fprintf(stderr, "chunk %lld: %s\n", static_cast<long long>(i), answer ? answer->body.c_str() : "no answer");
          failed = true;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  if (failed) fail("the upload failed");
  if (auto r = testsupport::httpRequest(app.port(), "POST", base + "/complete", headers); !r || r->status != 204) {
    fail("complete: " + (r ? r->body : "no answer"));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto [cpuAfter, peakKiB] = processUsage(app.process().pid());
  const double bytes = static_cast<double>(chunks * kChunk);
  std::printf("bridge-upload: %.0f MB/s\n", bytes / seconds / 1e6);
  std::printf("bridge-upload-cpu: %.2f s/GiB (the application)\n", (cpuAfter - cpuBefore) / (bytes / (1u << 30)));
  std::printf("bridge-upload-peak-rss: %ld MiB (the application)\n", peakKiB / 1024);
  return 0;
}
