/*
 * Builds the engine, runs its periodic work and decides which browser origins reach the routes.
 * New constructs the bridge, registers the routes, loads the settings and only then starts two
 * threads, so the periodic tasks find a finished object. Requests enter through Handler, whose
 * function holds a reference to the bridge, and pass withOriginCheck before the route table. Close
 * ends the threads before it closes the sessions, and the destructor calls it too.
 */
#include "agent/internal/connectbridge/bridge.h"

#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/site.h"

namespace connectbridge {

namespace {

constexpr auto kLeaseExpiryPeriod = std::chrono::seconds(5);
constexpr auto kRunTaskCloseLimit = std::chrono::seconds(10);

bool validPairOrigin(std::string_view origin) { return parseSite(origin).has_value(); }

std::shared_ptr<TrustedSiteStore> storeOrDefault(const Options& options) {
  if (options.trustedSiteStore) return options.trustedSiteStore;
  return std::make_shared<FileTrustedSiteStore>();
}

std::vector<std::string> trimmedSuffixes(const std::vector<std::string>& suffixes) {
  std::vector<std::string> kept;
  for (const auto& suffix : suffixes) {
    const auto trimmed = base::trimSpace(suffix);
    // An empty suffix must not survive: ends_with("") is true for any text, so one blank entry
    // would admit all non-empty origins. The list {" .example.com ", "", "  "} becomes
    // {".example.com"}.
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  return kept;
}

Options withDefaults(Options options) {
  applyDefaults(options);
  return options;
}

}  // namespace

// The member order matters: the first three initializers read options, which the last one moves
// away.
Bridge::Bridge(PrivateTag, Options options)
    : webOrigin(base::trimSpace(options.webOrigin)),
      webOriginSuffixes(trimmedSuffixes(options.webOriginSuffixes)),
      trusted(storeOrDefault(options)),
      core(withDefaults(std::move(options))) {}

base::Result<std::shared_ptr<Bridge>> Bridge::New(Options options) {
  auto bridge = std::make_shared<Bridge>(PrivateTag{}, std::move(options));
  // The owner needs the shared pointer, which does not exist yet inside the constructor.
  bridge->core.owner = bridge;
  bridge->registerRoutes();
  bridge->core.settings.refresh();
  // The tasks capture a plain reference because a shared pointer held by the bridge's own threads
  // would keep it from ever being destroyed. Close joins them before the members go.
  Bridge& self = *bridge;
  bridge->runEvery(bridge->core.stalledFileReportPeriod, [&self] { self.folderUploads.reportStalledFiles(); });
  bridge->runEvery(kLeaseExpiryPeriod, [&self] { self.webBatches.expire(); });
  return bridge;
}

Bridge::~Bridge() { Close(); }

httpserver::Handler Bridge::Handler() {
  return [self = shared_from_this()](httpserver::Request& request, httpserver::Response& response) {
    self->withOriginCheck(request, response);
  };
}

// Must not be called from a periodic task, since a thread cannot join itself. A task already under
// way finishes before its join returns.
void Bridge::Close() {
  std::lock_guard lock(closeMu);
  done.close();
  core.historyTimers.stop();  // a closing engine moves nothing into the history
  for (auto& task : backgroundTasks) {
    if (task.joinable()) task.join();
  }
  backgroundTasks.clear();
  core.transfers.closeAll();
  // Stopped sessions end their run tasks at once; only a dialog the user still has open holds one.
  (void)core.runTasks.waitIdle(kRunTaskCloseLimit);
}

void Bridge::runEvery(std::chrono::milliseconds period, std::function<void()> task) {
  // The wait comes first, so a task first runs one full period after the start, and closing the
  // signal ends the loop without another run.
  backgroundTasks.emplace_back([this, period, task = std::move(task)] {
    while (!done.waitFor(period)) task();
  });
}

std::vector<TransferSummary> Bridge::ListTransfers() {
  return core.transfers.list(core.leases.queuedSummaries<TransferSummary>());
}

base::Result<DiskSpace> Bridge::DownloadDiskSpace() {
  // The namespace is spelled out because the plain name would find this member function instead.
  return connectbridge::DownloadDiskSpace(*core.preferences, core.diskUsage);
}

base::Result<std::string> Bridge::ReadLog() {
  return core.logFile ? connectlog::Read(core.logFile->livePath()) : connectlog::Read();
}

base::Status Bridge::ClearLog() { return core.logFile ? core.logFile->Clear() : connectlog::Clear(); }

bool Bridge::originAllowed(std::string_view origin) const {
  if (origin.empty()) return false;
  if (!webOrigin.empty() && origin == webOrigin) return true;
  if (trusted.allows(origin)) return true;
  for (const auto& suffix : webOriginSuffixes) {
    if (origin.ends_with(suffix)) return true;
  }
  return false;
}

void Bridge::withOriginCheck(httpserver::Request& request, httpserver::Response& response) const {
  // Set before any branch, since refusals depend on the origin as well and a cache must not reuse
  // one site's answer for another.
  response.header().set("Vary", "Origin");
  const std::string origin(request.header("Origin"));
  const bool allowed = originAllowed(origin);
  const bool mayPair = !allowed && isPairableRequest(request) && validPairOrigin(origin);

  if (request.method() == "OPTIONS") {
    if (allowed || mayPair) {
      response.header().set("Access-Control-Allow-Origin", origin);
      response.header().set("Access-Control-Allow-Methods", "GET, PUT, POST, OPTIONS");
      response.header().set("Access-Control-Allow-Headers", "Authorization, Content-Type");
      response.header().set("Access-Control-Max-Age", "600");
    }
    response.writeHeader(204);
    return;
  }
  if (mayPair) {
    response.header().set("Access-Control-Allow-Origin", origin);
    if (request.path() == "/v1/pair") {
      routes.serve(request, response);
    } else {
      // The allow-origin header set above lets the page read this code and learn that it can ask
      // for pairing.
      writeBridgeErrorCode(response, 403, "Quorin Rededez does not trust this site yet", "origin_not_trusted");
    }
    return;
  }
  if (allowed) {
    response.header().set("Access-Control-Allow-Origin", origin);
    routes.serve(request, response);
    return;
  }
  writeBridgeError(response, 403, "this request's origin is not trusted by Quorin Rededez");
}

std::string bearerToken(const httpserver::Request& request) {
  const std::string_view value = request.header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return {};
  // The scheme is seven characters with its space, so "Bearer   abc " leaves "  abc " and then
  // "abc".
  return std::string(base::trimSpace(value.substr(kScheme.size())));
}

bool isPairableRequest(const httpserver::Request& request) {
  const auto& path = request.path();
  const auto& method = request.method();
  if (path == "/v1/pair") return method == "POST" || method == "OPTIONS";
  if (path == "/v1/health") return method == "GET" || method == "OPTIONS";
  return false;
}

}  // namespace connectbridge
