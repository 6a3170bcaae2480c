// A folder upload through the headless application: a loopback client opens, sends and completes
// N files of 64 KiB each (10,000 by default) with 6 requests in flight, as a page does with a
// picked folder; each file travels on its own stream of one QUIC connection to the reference
// agent. Prints files per second and the application's CPU time per file.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/transfer/manifest.h"
#include "bench/bridge_bench_support.h"
#include "tests/support/app.h"
#include "tests/support/http.h"

namespace {

using namespace std::chrono_literals;
// Every file has the same content and so the same digest; only the path differs, and all manifest
// bodies are built before the clock starts. A single session is bootstrapped, then the client
// threads claim file indexes from a shared counter and take each file through three requests in
// order: manifest, chunk, complete. A shared flag stops the threads after a failure, and the
// figures are printed only once the transfer's status reads completed.
constexpr std::int64_t kFileSize = 64 * 1024;
constexpr int kInFlight = 6;

using benchsupport::fail;
using benchsupport::processUsage;

// The body of one file's manifest request.
std::string fileManifest(const std::string& path, const std::string& digest) {
  // The chunk size equals the file size, so one chunk with index 0, offset 0 and length 65,536
  // covers the file. That is why the client sends nothing but chunks/0.
  transfer::Manifest manifest{.path = path, .size = kFileSize, .chunkSizeBytes = kFileSize};
  manifest.chunks.emplace();
  manifest.chunks->push_back({0, 0, kFileSize, digest});
  return "{\"path\":" + base::json::encode(path).value() + ",\"manifest\":" + base::json::encode(manifest).value() +
         "}";
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  benchsupport::BenchAgent agent;
  testsupport::RunningApp app;

  std::string content(static_cast<std::size_t>(kFileSize), '\0');
  // Bits 13 to 20 of the product become the byte, which gives a varied but repeatable pattern:
  // index 0 yields 0 and index 1 yields 187.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string digest = transfer::sha256Hex(std::as_bytes(std::span(content)));
  std::vector<std::string> manifests;
  for (int i = 0; i < files; ++i) {
    // Spreads the files over 100 directories by the last two digits of the index: file 1234
    // becomes bench/34/f1234, and 10,000 files make 100 per directory.
    manifests.push_back(fileManifest("bench/" + std::to_string(i % 100) + "/f" + std::to_string(i), digest));
  }

  const std::string id = "bench-folder";
  const std::string payload =
      agent.assign({"--transfer-id", id, "--operation", "upload", "--path", "bench", "--chunk-size",
                    std::to_string(kFileSize), "--folder", "--folder-files", std::to_string(files),
                    "--folder-total-bytes", std::to_string(files * kFileSize)});
  const std::string token(boost::json::parse(payload).at("token").as_string());
  // The order matters: the session request below picks the first two entries by position, because
  // its token travels in the payload. Later requests send all three.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Origin", testsupport::kPortalOrigin}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  const std::string base = "/v1/transfers/" + id;
  if (auto r = testsupport::httpRequest(app.port(), "POST", base + "/session", {headers[0], headers[1]}, payload);
      !r || r->status != 204) {
    fail("bootstrap: " + (r ? r->body : "no answer"));
  }

  // Both processes are sampled after the bootstrap, so their start-up is subtracted from the CPU
  // figures.
  const auto [cpuBefore, ignored] = processUsage(app.process().pid());
  const auto [agentCpuBefore, agentIgnored] = processUsage(agent.pid());
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> next = 0;
  std::atomic<bool> failed = false;
  std::vector<std::thread> clients;
  for (int c = 0; c < kInFlight; ++c) {
    clients.emplace_back([&] {
      // Each thread keeps one connection and waits for an answer before it sends again, so at most
      // kInFlight requests are open at once.
      testsupport::HttpConnection connection(app.port());
      // Gives the answer only when its status is the expected one. A failed send, a missing answer
      // and another status all become nullopt, so callers need a single check.
      const auto exchange = [&](const std::string& method, const std::string& target, const std::string& body,
                                int expected) -> std::optional<testsupport::HttpAnswer> {
        if (!connection.send(testsupport::requestText(method, target, headers, body))) return std::nullopt;
        auto answer = connection.read();
        if (!answer || answer->status != expected) {
          std::fprintf(stderr, "%s %s: %s\n", method.c_str(), target.c_str(), answer ? answer->body.c_str() : "no answer");
          return std::nullopt;
        }
        return answer;
      };
      // The increment is atomic, so no two threads get the same file. After a failure elsewhere, a
      // thread still finishes the file it is on and stops at its next claim.
      for (int i; (i = next++) < files && !failed;) {
        const auto opened = exchange("PUT", base + "/files/manifest", manifests[i], 200);
        if (!opened) {
          failed = true;
          return;
        }
        const std::string fileID(boost::json::parse(opened->body).at("fileId").as_string());
        // The || stops at the first failure, so complete is not sent for a file whose chunk was
        // refused.
        if (!exchange("PUT", base + "/files/" + fileID + "/chunks/0", content, 204) ||
            !exchange("POST", base + "/files/" + fileID + "/complete", "", 204)) {
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  if (failed) {
    // What the application said last, to tell a crash from a stall.
    const auto ended = app.process().wait(std::chrono::milliseconds(0));
    // An unreadable log counts as empty. Of a longer one the last 3,000 bytes are printed: 5,000
    // bytes start at offset 2,000, while 1,200 start at 0 because the minimum keeps the
    // subtraction from wrapping.
    const std::string log = base::readFile(app.configDir() + "/tamlo-connect.log").value_or("");
    std::fprintf(stderr, "the application %s; the end of its log:\n%s\n%s\n",
                 ended ? ("ended with " + std::to_string(*ended)).c_str() : "still runs",
                 log.substr(log.size() - std::min<std::size_t>(log.size(), 3000)).c_str(), app.process().errors().c_str());
    fail("the folder upload failed");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto [cpuAfter, peakKiB] = processUsage(app.process().pid());
  const auto [agentCpuAfter, agentPeakKiB] = processUsage(agent.pid());

  auto status = testsupport::httpRequest(app.port(), "GET", base + "/status", headers);
  // Read once, without polling: the folder must already count as completed when the last file's
  // complete request has been answered. The search needs this exact spelling, with no space after
  // the colon.
  if (!status || status->body.find("\"state\":\"completed\"") == std::string::npos) {
    fail("the folder did not complete: " + (status ? status->body : "no answer"));
  }
  std::printf("folder-upload: %.0f files/s\n", files / seconds);
  std::printf("folder-upload-rate: %.1f MB/s\n", static_cast<double>(files) * kFileSize / seconds / 1e6);
  // CPU seconds spread over the files, in microseconds: 3 s for 10,000 files prints 300.
  std::printf("folder-upload-cpu: %.0f us/file (the application)\n", (cpuAfter - cpuBefore) / files * 1e6);
  std::printf("folder-upload-agent-cpu: %.0f us/file (the reference agent)\n",
              (agentCpuAfter - agentCpuBefore) / files * 1e6);
  std::printf("folder-upload-peak-rss: %ld MiB (the application)\n", peakKiB / 1024);
  return 0;
}
