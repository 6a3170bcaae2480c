// A burst of mixed transfers as a demanding user makes them: page-fed uploads, downloads into the
// preferred folder and downloads cancelled half-way, six at a time. Afterwards the application
// goes back to what it held at rest: its threads, its descriptors and, within a margin, its memory.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/internal/base/json.h"
#include "agent/internal/transfer/manifest.h"
#include "tests/support/app.h"
#include "tests/support/downloads.h"
#include "tests/support/files.h"
#include "tests/support/http.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DownloadPage;
using testsupport::textOf;

// Uploads are assigned with this size and BuildManifest cuts the file at the same size, so
// assignment and manifest agree; the payload's length is derived from it too.
constexpr std::int64_t kChunk = testsupport::kDownloadChunkSize;

// One sample of a process; a field stays 0 when its source cannot be read.
struct Usage {
  long residentKiB = 0;
  long threads = 0;
  long descriptors = 0;
};

// Samples the process from outside through /proc, so it needs no help from the application. Memory
// and threads come from the status text, descriptors from counting the entries of the fd folder.
Usage usageOf(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The number starts after the label; stol skips the blanks before it and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with("VmRSS:")) usage.residentKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) usage.threads = std::stol(line.substr(8));
  }
  // The folder has one entry for each open descriptor, named by its number. "." and ".." begin
  // with a dot and add 0 to the count.
  if (DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()); fds != nullptr) {
    while (const dirent* entry = ::readdir(fds)) usage.descriptors += entry->d_name[0] != '.';
    ::closedir(fds);
  }
  return usage;
}

// A page-fed upload from start to end; "" or what went wrong.
std::string pageUpload(int port, const std::string& payload, const std::string& path, const std::string& bytes) {
  const std::string id(boost::json::parse(payload).at("transferId").as_string());
  const std::string token(boost::json::parse(payload).at("token").as_string());
  const auto send = [&](const std::string& method, const std::string& tail, const std::string& body, bool withToken) {
    return testsupport::transferRequest(port, id, withToken ? token : "", method, tail, body);
  };
  // The session goes first and without a token: the payload itself carries the token that the
  // later requests show.
  if (auto a = send("POST", "/session", payload, false); !a || a->status != 204) return "session";
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/file";
  testsupport::writeWhole(file, bytes);
  // BuildManifest works from a file, so the bytes are written to a temporary folder first; the
  // chunks below are then cut from memory.
  auto manifest = transfer::BuildManifest(base::Context::background(), file, kChunk);
  if (!manifest) return "manifest: " + manifest.error().message();
  // The manifest was built from the temporary file; the path sent must be the one this transfer
  // was assigned.
  manifest->path = path;
  if (auto a = send("PUT", "/manifest", base::json::encode(*manifest).value(), true); !a || a->status != 200) {
    return "manifest answer";
  }
  for (const auto& chunk : *manifest->chunks) {
    const std::string part = bytes.substr(static_cast<std::size_t>(chunk.offset), static_cast<std::size_t>(chunk.length));
    if (auto a = send("PUT", "/chunks/" + std::to_string(chunk.index), part, true); !a || a->status != 204) {
      return "chunk";
    }
  }
  if (auto a = send("POST", "/complete", "", true); !a || a->status != 204) return "complete";
  return "";
}

TEST(SoakE2E, AfterABurstOfMixedTransfersTheApplicationIsBackAtRest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers slow the process down and enlarge its memory use, so their builds make a fifth of
  // the transfers.
  int transfers = 60;
#else
  int transfers = 300;
#endif
  // The variable overrides either default. atoi turns text that is not a number into 0, and the
  // workers then have nothing to do.
  if (const char* count = std::getenv("TAMLO_SOAK_TRANSFERS")) transfers = std::atoi(count);
  testsupport::DownloadAgent agent;
  testsupport::RunningApp app({}, {{"TAMLO_CONNECT_TEST_TIMINGS", "history-delay=500"}});
  const pid_t pid = app.process().pid();
  const std::string downloads = app.home() + "/Downloads";
  // The limit of 6 concurrent transfers equals the number of workers below. The preferences are
  // set before the warm-up, so it already runs under them.
  ASSERT_EQ(testsupport::httpRequest(app.port(), "PUT", "/v1/preferences",
                                     {{"Origin", testsupport::kPortalOrigin}, {"Content-Type", "application/json"}},
                                     R"({"downloadDirectory":")" + downloads +
                                         R"(","askEveryTime":false,"maxConcurrentTransfers":6,"lowDiskSpacePercent":0})")
                ->status,
            200);
  // 32 * 65536 + 5 = 2097157 bytes: the five extra bytes make the last chunk a short one.
  const std::string bytes = testsupport::bytesOf(32 * kChunk + 5, 3);  // 2 MiB
  agent.put("docs/report.bin", bytes);

  // At rest after one transfer, so that what lives for the whole run (the QUIC thread) is there.
  EXPECT_EQ(textOf(DownloadPage(app.port(), agent.assign("warm-up", "docs/report.bin")).run(), "state"), "completed");
  // Memory is left out here, as it gets a margin of its own at the end.
  const auto atRest = [&](const Usage& idle) {
    const Usage now = usageOf(pid);
    return now.threads <= idle.threads && now.descriptors <= idle.descriptors;
  };
  // The baseline is settled once two samples 50 ms apart agree in threads and descriptors.
  // Otherwise the newer sample replaces the older, for at most 200 rounds, about 10 seconds.
  Usage idle = usageOf(pid);
  for (int i = 0; i < 200; ++i) {  // the warm-up's connection closes after its idle time
    std::this_thread::sleep_for(50ms);
    const Usage now = usageOf(pid);
    if (now.threads == idle.threads && now.descriptors == idle.descriptors) break;
    idle = now;
  }

  // Shared by the workers: next hands out transfer numbers, failures counts the bad outcomes.
  std::atomic<int> next = 0, failures = 0;
  std::atomic<long> mostThreads = 0;
  std::atomic<bool> burstOver = false;
  std::thread watcher([&] {
    while (!burstOver) {
      // Only the watcher writes this value, so a separate load and store lose no update. The test
      // reads it after the watcher has been joined.
      mostThreads = std::max(mostThreads.load(), usageOf(pid).threads);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> users;
  for (int worker = 0; worker < 6; ++worker) {
    users.emplace_back([&] {
      // The atomic increment gives each number to exactly one worker. A worker ends when it draws
      // a number at or beyond transfers.
      for (int n = next++; n < transfers; n = next++) {
        const std::string id = "soak-" + std::to_string(n);
        std::string outcome;
        // The remainder picks the kind: 3 is an upload, 4 a full download, 5 a cancelled one, so
        // 300 transfers make 100 of each.
        if (n % 3 == 0) {
          const std::string path = "up/" + std::to_string(n) + ".bin";
          // The qualified name is needed because DownloadAgent::assign hides the base version and
          // can only assign downloads.
          outcome = pageUpload(app.port(), agent.StorageAgent::assign(id, "upload", path, kChunk), path, bytes);
        } else {
          const std::string payload = agent.assign(id, "docs/report.bin");
          const DownloadPage page(app.port(), payload);
          if (n % 3 == 1) {
            outcome = textOf(page.run(), "state") == "completed" ? "" : "download";
          } else {
            // Cancelled as soon as its bytes move.
            (void)page.start();
            (void)page.reached("transferring");
            const std::string token(boost::json::parse(payload).at("token").as_string());
            (void)testsupport::transferRequest(app.port(), id, token, "POST", "/cancel");
            // The cancel request races with the download's own end, so its answer is ignored and
            // the final state decides. "completed" is accepted for the same reason; "failed" is
            // not.
            const std::string state = textOf(page.finished(), "state");
            if (state != "cancelled" && state != "completed") outcome = "cancelled download ended " + state;
          }
        }
        if (!outcome.empty()) {
          ++failures;
          ADD_FAILURE() << id << ": " << outcome;
        }
      }
    });
  }
  // The order matters: the watcher is told to stop only after the last worker has ended, so it
  // samples the whole burst.
  for (auto& user : users) user.join();
  burstOver = true;
  watcher.join();
  EXPECT_EQ(failures, 0);

  // Back at rest once the finished transfers have moved to the history and the agent's
  // connections have closed.
  for (int i = 0; i < 400 && !atRest(idle); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);  // the last moves into the history hand memory back
  const Usage after = usageOf(pid);
  // These are upper bounds, so ending below the baseline is fine.
  EXPECT_LE(after.threads, idle.threads) << "most threads during the burst: " << mostThreads;
  EXPECT_LE(after.descriptors, idle.descriptors);
  // The margin is 40 MiB, since an allocator may keep freed pages instead of returning them to the
  // system.
  EXPECT_LE(after.residentKiB, idle.residentKiB + 40 * 1024)
      << "idle " << idle.residentKiB << " KiB, after " << after.residentKiB << " KiB";
  RecordProperty("idle_resident_kib", std::to_string(idle.residentKiB));
  RecordProperty("after_resident_kib", std::to_string(after.residentKiB));
  RecordProperty("most_threads", std::to_string(mostThreads.load()));
}

}  // namespace
