// Status reads under load: the bridge serves HTTP on loopback, in this process, while downloads
// from the reference agent run (held to a total rate so that they last the whole measurement);
// 100 pages each ask for their transfer's status every 500 ms, and the transfer list is read
// every 100 ms, as the windows do. Prints the median and 99th percentile of both.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/json.h"
#include "agent/internal/connectbridge/bridge.h"
#include "agent/internal/connectbridge/memory_stores.h"
#include "agent/internal/httpserver/listener.h"
#include "agent/internal/httpserver/server.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/session_payload.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Setup runs on the main thread: it starts the agent, the bridge and an HTTP server thread, then
// registers one transfer per page and starts the downloads among them. During the measurement each
// page thread polls its own transfer over HTTP, while the main thread calls the bridge's list
// method directly. Page samples are merged under a mutex and read after the joins. Teardown then
// goes from the transfers to the server, the bridge and finally the agent.
constexpr const char* kOrigin = "https://portal.example.com";
constexpr int kPages = 100;
// The first 20 of the 100 transfers are downloads; the other 80 are uploads that are registered
// but never started, so their pages poll idle transfers.
constexpr int kDownloads = 20;
// 20 files of 64 MiB are about 1,342 MB, which takes some 54 s at the 25 MB/s set below, well
// beyond the 10 s measured. Fewer or smaller files, or a higher limit, must keep that margin.
constexpr std::int64_t kFileSize = 64 << 20;
constexpr auto kMeasure = 10s;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Loading yields an empty list and saving keeps nothing, so no run depends on sites stored by
// another.
class NoTrustedSites final : public connectbridge::TrustedSiteStore {
 public:
  base::Result<std::vector<std::string>> LoadTrustedSites() override { return std::vector<std::string>{}; }
  base::Status SaveTrustedSites(const std::vector<std::string>&) override { return {}; }
};

struct Percentiles {
  double median = 0, p99 = 0;
};
// Takes a copy because it sorts. The median is the element at size / 2, the upper of the middle
// two for an even count. For 2,000 samples p99 is index 1,980; for 100 it is index 99, the
// largest. No samples give zeros rather than an index out of range.
Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::ranges::sort(samples);
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

}  // namespace

int main() {
  // Declared first and so destroyed last, after the agent and bridge objects that use these
  // directories.
  testsupport::TempDir pki, data, downloads;
  if (!testpki::writeTestPKI(pki.path())) fail("no test PKI");
  auto agent = storageagent::AgentServer::start(
      {.listenAddress = "127.0.0.1:0", .pkiDir = pki.path(), .dataDir = data.path()});
  if (!agent) fail("agent: " + agent.error().message());

  auto settings = std::make_shared<connectbridge::testing::MemoryPreferences>();
  connectprefs::Preferences chosen = connectprefs::Default();
  chosen.downloadDirectory = downloads.path();
  chosen.askEveryTime = false;
  chosen.lowDiskSpacePercent = 0;
  chosen.downloadLimitEnabled = true;
  chosen.downloadLimitMbps = 200;  // 25 MB/s in all: the downloads outlast the measurement
  (void)settings->Save(chosen);
  auto logLevel = std::make_shared<connectlog::LevelVar>();
  logLevel->set(connectlog::Level::Error);
  connectbridge::Options options{.webOrigin = kOrigin,
                                 .logger = std::make_shared<connectlog::Logger>(
                                     std::make_shared<connectlog::FdWriter>(2), logLevel),
                                 .preferences = settings,
                                 .trustedSiteStore = std::make_shared<NoTrustedSites>()};
  auto bridge = connectbridge::Bridge::New(std::move(options));
  if (!bridge) fail("bridge: " + bridge.error().message());
  auto listener = httpserver::Listener::open("127.0.0.1", "0");
  if (!listener) fail("listen: " + listener.error().message());
  // Port "0" lets the system choose, so the real number is read here, before the listener is moved
  // into the serving thread.
  const int port = listener->port();
  httpserver::Server server((*bridge)->Handler());
  std::thread serving([&server, listener = std::move(*listener)]() mutable { (void)server.serve(std::move(listener)); });

  // The stored file, once; every download reads its own copy of it.
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<std::pair<std::string, std::string>> transfers;  // id, token
  for (int i = 0; i < kPages; ++i) {
    const std::string id = "poll-" + std::to_string(i);
    const bool download = i < kDownloads;
    const std::string path = "bench/" + id;
    if (download) {
      // The path is resolved through the agent's own folder class, in the directory the agent
      // serves. The stream closes at the end of this block, so the file is fully written before
      // its transfer is assigned and started.
      const std::string file = storageagent::DataFolder(data.path()).fileFor(path);
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::ofstream out(file, std::ios::binary);
      for (std::int64_t written = 0; written < kFileSize; written += static_cast<std::int64_t>(block.size())) out << block;
    }
    auto payload = storageagent::assign({.dataDir = data.path(),
                                         .pkiDir = pki.path(),
                                         .address = (*agent)->address(),
                                         .transferId = id,
                                         .operation = download ? "download" : "upload",
                                         .path = path,
                                         .chunkSizeBytes = 4 << 20},
                                        std::chrono::system_clock::now());
    if (!payload) fail("assign: " + payload.error().message());
    // The token argument is empty because the token is inside the payload; the later start and
    // status requests pass it explicitly.
    auto booted = testsupport::transferRequest(port, id, "", "POST", "/session", base::json::encode(*payload).value());
    if (!booted || booted->status != 204) fail("bootstrap: " + (booted ? booted->body : "no answer"));
    if (download) {
      auto started = testsupport::transferRequest(port, id, payload->token, "POST", "/start");
      if (!started || started->status != 202) fail("start: " + (started ? started->body : "no answer"));
    }
    // Entry i belongs to page i. The vector does not change once the page threads run, so they
    // read it without a lock.
    transfers.emplace_back(id, payload->token);
  }

  std::mutex samplesMu;
  std::vector<double> statusMs, listMs;
  std::atomic<bool> failed = false;
  // Fixed before the threads start, so their staggered starts use up part of the measured time
  // instead of extending it.
  const auto end = Clock::now() + kMeasure;
  std::vector<std::thread> pages;
  for (int i = 0; i < kPages; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    pages.emplace_back([&, i] {
      testsupport::HttpConnection connection(port);
      const std::string request = testsupport::requestText(
          "GET", "/v1/transfers/" + transfers[i].first + "/status",
          {{"Origin", kOrigin}, {"Authorization", "Bearer " + transfers[i].second}});
      // Page 0 starts at once and page 99 after 495 ms, which spreads the 100 requests over one
      // 500 ms period, about 200 per second.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));  // pages do not poll in step
      std::vector<double> mine;
      // The schedule advances by a fixed step, not from the last answer. After a slow answer the
      // next request goes out at once, and its time counts from the actual send, so the delay
      // behind schedule is not in the sample.
      for (auto next = Clock::now(); next < end; next += 500ms) {
        std::this_thread::sleep_until(next);
        const auto asked = Clock::now();
        if (!connection.send(request)) {
          failed = true;
          return;
        }
        const auto answer = connection.read();
        if (!answer || answer->status != 200) {
          failed = true;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      }
      // Each thread merges once, at its end, so the lock never delays a poll. A page that failed
      // has returned earlier and adds no samples.
      std::lock_guard lock(samplesMu);
      statusMs.insert(statusMs.end(), mine.begin(), mine.end());
    });
  }
  std::size_t listed = 0;
  for (auto next = Clock::now(); next < end; next += 100ms) {
    std::this_thread::sleep_until(next);
    const auto asked = Clock::now();
    // An in-process call without HTTP, so its times leave out the request handling that the status
    // figures include. About 100 calls fit into the 10 s.
    listed = (*bridge)->ListTransfers().size();
    listMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  for (auto& page : pages) page.join();
  if (failed) fail("a status request failed");

  const auto status = percentiles(statusMs);
  const auto list = percentiles(listMs);
  std::printf("status-poll-median: %.3f ms (%zu requests, %d pages, %d downloads running)\n", status.median,
              statusMs.size(), kPages, kDownloads);
  std::printf("status-poll-p99: %.3f ms\n", status.p99);
  std::printf("list-transfers-median: %.3f ms (%zu rows)\n", list.median, listed);
  std::printf("list-transfers-p99: %.3f ms\n", list.p99);

  for (const auto& [id, token] : transfers) (void)(*bridge)->CancelTransfer(id);
  (void)server.shutdown(Clock::now() + 5s);
  // Joined after the shutdown has made serve return and before the bridge closes, so the serving
  // thread does not outlive the bridge behind its handler.
  serving.join();
  (*bridge)->Close();
  (*agent)->close();
  return 0;
}
