// An upload of a file picked on this computer, through the headless application: a stand-in for
// zenity picks a file of N MiB (already in the page cache); the application hashes it once for its
// manifest, then 16 workers read its 4 MiB chunks with positioned reads and push them over QUIC to
// the reference storage agent on loopback, which verifies and stores them.
// Prints "NAME: VALUE UNIT" lines; bench/run adds the SHA-256 ceiling and the ratio.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench/bridge_bench_support.h"
#include "tests/support/app.h"
#include "tests/support/dialog_stub.h"
#include "tests/support/http.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kChunk = 4 * 1024 * 1024;

using benchsupport::fail;
using benchsupport::processUsage;

// The picked file: every chunk different, written one block at a time, then read back once so
// that it is in the page cache however the system wrote it.
void writePickedFile(const std::string& path, std::int64_t chunks) {
  std::string block(static_cast<std::size_t>(kChunk), '\0');
  {
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t c = 0; c < chunks; ++c) {
      std::uint64_t x = static_cast<std::uint64_t>(c) * 0x9E3779B97F4A7C15ull + 1;
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out.flush()) fail("could not write the picked file " + path);
  }
  std::ifstream in(path, std::ios::binary);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 2048;
  const std::int64_t chunks = std::max<std::int64_t>(1, mib / 4);
  testsupport::TempDir home;
  const std::string picked = home.path() + "/big.bin";
  writePickedFile(picked, chunks);
  benchsupport::BenchAgent agent;
  testsupport::DialogStub dialogs;
  dialogs.answerOpenFile(picked);
  testsupport::RunningApp app({}, dialogs.environment());

  const std::string id = "bench-chosen-upload";
  const std::string payload = agent.assign({"--transfer-id", id, "--operation", "upload", "--path", "bench/big.bin",
                                            "--chunk-size", std::to_string(kChunk)});
  const std::string token(boost::json::parse(payload).at("token").as_string());
  const std::vector<std::pair<std::string, std::string>> page = {{"Origin", testsupport::kPortalOrigin},
                                                                 {"Content-Type", "application/json"}};
  auto withToken = page;
  withToken.emplace_back("Authorization", "Bearer " + token);
  const std::string base = "/v1/transfers/" + id;
  if (auto r = testsupport::httpRequest(app.port(), "POST", base + "/session", page, payload); !r || r->status != 204) {
    fail("bootstrap: " + (r ? r->body : "no answer"));
  }

  const auto [cpuBefore, ignored] = processUsage(app.process().pid());
  const auto started = std::chrono::steady_clock::now();
  if (auto r = testsupport::httpRequest(app.port(), "POST", base + "/upload-start", withToken);
      !r || r->status != 202) {
    fail("upload-start: " + (r ? r->body : "no answer"));
  }
  boost::json::object status;
  for (;;) {
    auto r = testsupport::httpRequest(app.port(), "GET", base + "/status", withToken);
    if (!r || r->status != 200) fail("status: " + (r ? r->body : "no answer"));
    status = boost::json::parse(r->body).as_object();
    if (status.at("state") == "completed") break;
    if (status.at("state") == "failed" || status.at("state") == "cancelled") fail("upload: " + r->body);
    std::this_thread::sleep_for(20ms);
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto [cpuAfter, peakKiB] = processUsage(app.process().pid());

  const double bytes = static_cast<double>(chunks * kChunk);
  if (std::filesystem::file_size(agent.data() + "/bench/big.bin") != static_cast<std::uintmax_t>(bytes)) {
    fail("the stored file has the wrong size");
  }
  const double pushSeconds =
      static_cast<double>(status.at("completedAtMs").as_int64() - status.at("startedAtMs").as_int64()) / 1000;
  std::printf("chosen-upload: %.0f MB/s\n", bytes / pushSeconds / 1e6);
  std::printf("chosen-upload-with-manifest: %.0f MB/s\n", bytes / total / 1e6);
  std::printf("chosen-upload-cpu: %.2f s/GiB (the application)\n", (cpuAfter - cpuBefore) / (bytes / (1u << 30)));
  std::printf("chosen-upload-peak-rss: %ld MiB (the application)\n", peakKiB / 1024);
  return 0;
}
