// Requests to the bridge's handler, in process and without sockets: the origin check, the route
// table's target parsing and the bodies of pairing, leases, session bootstraps and preferences.
// Every outside effect is a stub that answers at once, and routes that would dial an agent or open
// a picker are left out, so nothing leaves the process.
//
// Input: requests separated by a line "====", each an HTTP-like text: "METHOD TARGET", header lines
// "Name: value", an empty line, the body.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/json_value.h"
#include "agent/internal/connectbridge/bridge.h"
#include "agent/internal/connectbridge/memory_stores.h"
#include "agent/internal/httpserver/router.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t kMaxRequests = 8;

class MemoryPreferences final : public connectprefs::Store {
 public:
  base::Result<connectprefs::Preferences> Load() override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  base::Status Save(const connectprefs::Preferences& settings) override {
    auto normalized = connectprefs::normalize(settings);
    if (!normalized) return base::fail(std::move(normalized.error()));
    std::lock_guard lock(mu_);
    settings_ = std::move(*normalized);
    return {};
  }

 private:
  std::mutex mu_;
  connectprefs::Preferences settings_ = [] {
    auto p = connectprefs::Default();
    p.downloadDirectory = "/nonexistent/Downloads";
    return p;
  }();
};

class MemorySites final : public connectbridge::TrustedSiteStore {
 public:
  base::Result<std::vector<std::string>> LoadTrustedSites() override {
    return std::vector<std::string>{"https://trusted.example.org"};
  }
  base::Status SaveTrustedSites(const std::vector<std::string>&) override { return {}; }
};

class Discard final : public connectlog::Writer {
 public:
  base::Result<std::size_t> write(std::string_view bytes) override { return bytes.size(); }
};

std::string_view takeLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Only routes that answer from memory: health, window, pair, preferences, leases and a transfer's
// session, status and cancel. The decision is on the decoded segments, as the router matches them.
bool staysInProcess(std::string_view path) {
  auto segments = httpserver::splitPath(path);
  if (!segments) return true;  // the router answers 404 itself
  if (segments->size() < 2 || (*segments)[0] != "v1" || (*segments)[1] != "transfers") return true;
  if (segments->size() != 4) return segments->size() < 4;  // no route below four segments
  const std::string& action = (*segments)[3];
  return action == "session" || action == "status" || action == "cancel";
}

connectbridge::Options fakeEffects() {
  connectbridge::Options options;
  options.webOrigin = "https://portal.example.com";
  options.webOriginSuffixes = {".portal.example.net"};
  options.logger = std::make_shared<connectlog::Logger>(std::make_shared<Discard>(),
                                                        std::make_shared<connectlog::LevelVar>());
  options.preferences = std::make_shared<MemoryPreferences>();
  options.trustedSiteStore = std::make_shared<MemorySites>();
  const auto refuse = [] { return base::Result<connectbridge::DialogChoice>(base::fail("no dialogs here")); };
  options.saveFileDialog = [refuse](const std::string&, const std::string&) { return refuse(); };
  options.chooseFileDialog = [refuse](const std::string&, const std::string&) { return refuse(); };
  options.chooseDirectoryDialog = [refuse](const std::string&) { return refuse(); };
  options.showWindow = [] {};
  // The user allows sites whose text has an even length; every site is a server of ours.
  options.confirmSite = [](const std::string& site) -> base::Result<bool> { return site.size() % 2 == 0; };
  options.verifySite = [](const base::Context&, const std::string&) -> base::Status { return {}; };
  options.diskUsage = [](const std::string&) -> base::Result<connectbridge::DiskUsage> {
    return base::fail("no disks here");
  };
  options.clock = [] { return base::Time(std::chrono::seconds(1'750'000'000)); };
  return options;
}

void serve(connectbridge::Bridge& bridge, const httpserver::Handler& handler, std::string_view text) {
  const std::string_view requestLine = takeLine(text);
  const auto blank = requestLine.find(' ');
  if (blank == std::string_view::npos) return;
  httpserver::Headers headers;
  while (!text.empty()) {
    const std::string_view line = takeLine(text);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    headers.add(line.substr(0, colon), value);
  }
  httpserver::Request probe(std::string(requestLine.substr(0, blank)), std::string(requestLine.substr(blank + 1)),
                            {}, nullptr);
  if (!staysInProcess(probe.path())) return;

  connectbridge::testing::StringBody body{std::string(text)};
  httpserver::Request request(probe.method(), probe.target(), std::move(headers), &body);
  httpserver::Response response;
  handler(request, response);
  require(response.status() >= 200 && response.status() <= 599);
  // Every JSON answer of the bridge is one value and a newline.
  if (!response.body().empty() && response.header().get("Content-Type") == "application/json") {
    require(response.body().ends_with('\n'));
    require(base::json::parse(response.body()).has_value());
  }
  (void)bridge.TrustedSites();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto made = connectbridge::Bridge::New(fakeEffects());
  require(made.has_value());
  const std::shared_ptr<connectbridge::Bridge> bridge = *made;
  const httpserver::Handler handler = bridge->Handler();
  constexpr std::string_view kSeparator = "\n====\n";
  for (std::size_t n = 0; n < kMaxRequests && !rest.empty(); ++n) {
    const auto end = rest.find(kSeparator);
    serve(*bridge, handler, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + kSeparator.size());
  }
  (void)bridge->ListTransfers();
  bridge->Close();
  return 0;
}
