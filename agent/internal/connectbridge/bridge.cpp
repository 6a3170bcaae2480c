#include "agent/internal/connectbridge/bridge.h"

#include <gnutls/crypto.h>

#include <array>

#include "agent/internal/base/json_value.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/pair.h"
#include "agent/internal/connectbridge/site.h"

namespace connectbridge {

namespace {

constexpr auto kStalledFileReportPeriod = std::chrono::seconds(15);
constexpr auto kStalledFileIdle = std::chrono::seconds(45);
constexpr auto kDownloadIdleLimit = std::chrono::seconds(120);
constexpr auto kLeaseExpiryPeriod = std::chrono::seconds(5);
constexpr auto kDialRetryPause = std::chrono::milliseconds(1000);
constexpr auto kRunTaskCloseLimit = std::chrono::seconds(10);

// The real outside effects for every option left empty.
void applyDefaults(Options& options) {
  if (!options.logger) options.logger = connectlog::defaultLogger();
  if (!options.preferences) options.preferences = std::make_shared<connectprefs::FileStore>();
  std::shared_ptr<Dialogs> dialogs = options.dialogs ? options.dialogs : std::make_shared<NoDialogs>();
  if (!options.saveFileDialog) {
    options.saveFileDialog = [dialogs](const std::string& name, const std::string& folder) {
      return dialogs->saveFile(name, folder);
    };
  }
  if (!options.chooseFileDialog) {
    options.chooseFileDialog = [dialogs](const std::string& prompt, const std::string& folder) {
      return dialogs->chooseFile(prompt, folder);
    };
  }
  if (!options.chooseDirectoryDialog) {
    options.chooseDirectoryDialog = [dialogs](const std::string& folder) { return dialogs->chooseDirectory(folder); };
  }
  if (!options.showWindow) options.showWindow = [] {};
  if (!options.confirmSite) {
    options.confirmSite = [dialogs](const std::string& site) { return confirmSiteWith(*dialogs, site); };
  }
  if (!options.verifySite) {
    options.verifySite = [](const base::Context& ctx, const std::string& text) -> base::Status {
      auto parsed = parseSite(text);
      if (!parsed) return base::fail(parsed.error());
      return verifyQuorinSite(ctx, *parsed);
    };
  }
  if (!options.diskUsage) options.diskUsage = systemDiskUsage;
  if (!options.clock) options.clock = [] { return base::Time(std::chrono::system_clock::now()); };
  if (options.dialRetryPause <= std::chrono::milliseconds::zero()) options.dialRetryPause = kDialRetryPause;
  if (options.historyDelay <= std::chrono::milliseconds::zero()) options.historyDelay = kHistoryDelay;
  if (options.stalledFileReportPeriod <= std::chrono::milliseconds::zero()) {
    options.stalledFileReportPeriod = kStalledFileReportPeriod;
  }
  if (options.stalledFileIdle <= std::chrono::milliseconds::zero()) options.stalledFileIdle = kStalledFileIdle;
  if (options.downloadIdleLimit <= std::chrono::milliseconds::zero()) options.downloadIdleLimit = kDownloadIdleLimit;
}

bool validPairOrigin(std::string_view origin) { return parseSite(origin).has_value(); }

}  // namespace

static std::shared_ptr<TrustedSiteStore> storeOrDefault(const Options& options) {
  if (options.trustedSiteStore) return options.trustedSiteStore;
  return std::make_shared<FileTrustedSiteStore>();
}

Bridge::Bridge(PrivateTag, Options options)
    : trusted(storeOrDefault(options)), leases(queue, options.clock ? options.clock : leaseRegistry::Clock(leaseRegistry::systemNow)) {
  webOrigin = std::string(base::trimSpace(options.webOrigin));
  for (const auto& suffix : options.webOriginSuffixes) {
    const auto trimmed = base::trimSpace(suffix);
    if (!trimmed.empty()) webOriginSuffixes.emplace_back(trimmed);
  }
  applyDefaults(options);
  logger = std::move(options.logger);
  logFile = std::move(options.logFile);
  preferences = std::move(options.preferences);
  saveFileDialog = std::move(options.saveFileDialog);
  chooseFileDialog = std::move(options.chooseFileDialog);
  chooseDirectoryDialog = std::move(options.chooseDirectoryDialog);
  showWindow = std::move(options.showWindow);
  confirmSite = std::move(options.confirmSite);
  verifySite = std::move(options.verifySite);
  diskUsage = std::move(options.diskUsage);
  clock = std::move(options.clock);
  dialRetryPause = options.dialRetryPause;
  historyDelay = options.historyDelay;
  stalledFileReportPeriod = options.stalledFileReportPeriod;
  stalledFileIdle = options.stalledFileIdle;
  downloadIdleLimit = options.downloadIdleLimit;
  onTransition = std::move(options.onTransition);
}

base::Result<std::shared_ptr<Bridge>> Bridge::New(Options options) {
  auto bridge = std::make_shared<Bridge>(PrivateTag{}, std::move(options));
  bridge->registerRoutes();
  bridge->refreshPreferences();
  bridge->runEvery(bridge->stalledFileReportPeriod, &Bridge::reportStalledFiles);
  bridge->runEvery(kLeaseExpiryPeriod, &Bridge::expireLeasesLoop);
  return bridge;
}

Bridge::~Bridge() { Close(); }

void Bridge::registerRoutes() {
  const auto bind = [this](void (Bridge::*handler)(httpserver::Request&, httpserver::Response&)) {
    return [this, handler](httpserver::Request& request, httpserver::Response& response) {
      (this->*handler)(request, response);
    };
  };
  // The patterns are fixed texts of this file; one that the router refuses is a defect here.
  const auto add = [this](std::string_view pattern, httpserver::Handler handler) {
    if (auto added = routes.handle(pattern, std::move(handler)); !added) {
      logger->error("Quorin Rededez could not register a route", {{"error", added.error()}});
    }
  };
  add("GET /v1/health", bind(&Bridge::handleHealth));
  add("POST /v1/window/show", bind(&Bridge::handleShowWindow));
  add("POST /v1/pair", bind(&Bridge::handlePair));
  add("GET /v1/preferences", bind(&Bridge::handleGetPreferences));
  add("PUT /v1/preferences", bind(&Bridge::handleSetPreferences));
  add("POST /v1/transfers/{transferID}/session", bind(&Bridge::handleSession));
  add("GET /v1/transfers/{transferID}/status", bind(&Bridge::handleStatus));
  add("POST /v1/transfers/{transferID}/cancel", bind(&Bridge::handleCancel));
  add("PUT /v1/transfers/{transferID}/manifest", bind(&Bridge::handleReceiveManifest));
  add("PUT /v1/transfers/{transferID}/chunks/{index}", bind(&Bridge::handleReceiveChunk));
  add("POST /v1/transfers/{transferID}/complete", bind(&Bridge::handleComplete));
  add("POST /v1/transfers/{transferID}/start", bind(&Bridge::handleStart));
  add("PUT /v1/transfers/{transferID}/files/manifest", bind(&Bridge::handleReceiveFileManifest));
  add("PUT /v1/transfers/{transferID}/files/{fileID}/chunks/{index}", bind(&Bridge::handleReceiveFileChunk));
  add("POST /v1/transfers/{transferID}/files/{fileID}/complete", bind(&Bridge::handleCompleteFile));
  add("POST /v1/transfers/{transferID}/upload-start", bind(&Bridge::handleUploadStart));
  add("POST /v1/leases", bind(&Bridge::handleRequestLease));
  add("POST /v1/leases/{leaseID}/renew", bind(&Bridge::handleRenewLease));
  add("POST /v1/leases/{leaseID}/release", bind(&Bridge::handleReleaseLease));
}

httpserver::Handler Bridge::Handler() {
  return [self = shared_from_this()](httpserver::Request& request, httpserver::Response& response) {
    self->withOriginCheck(request, response);
  };
}

void Bridge::Close() {
  std::lock_guard lock(closeMu);
  done.close();
  historyTimers.stop();  // a closing bridge moves nothing into the history
  for (auto& task : backgroundTasks) {
    if (task.joinable()) task.join();
  }
  backgroundTasks.clear();

  {
    std::lock_guard sessionsLock(mu);
    for (auto& [id, session] : sessions) {
      std::lock_guard lock(session->mu);
      session->closeLocked();
    }
    sessions.clear();
  }
  // Stopped sessions end their run tasks at once; only a dialog the user still has open holds one.
  (void)runTasks.waitIdle(kRunTaskCloseLimit);
}

void Bridge::runEvery(std::chrono::milliseconds period, void (Bridge::*task)()) {
  backgroundTasks.emplace_back([this, period, task] {
    while (!done.waitFor(period)) (this->*task)();
  });
}

// Leases whose page stopped renewing them give their slots back; stale cancellation records go.
void Bridge::expireLeasesLoop() {
  if (const int expired = leases.expire(); expired > 0) {
    logger->info("Quorin Rededez released web transfer slots that were no longer renewed", {{"leases", expired}});
  }
  pruneCancelTombstones();
}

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

void Bridge::handleHealth(httpserver::Request&, httpserver::Response& response) {
  writeBridgeJSON(response, 200, boost::json::object{{"status", "ok"}});
}

void Bridge::handleShowWindow(httpserver::Request&, httpserver::Response& response) {
  ShowWindow();
  response.writeHeader(204);
}

base::Result<DiskSpace> Bridge::DownloadDiskSpace() { return connectbridge::DownloadDiskSpace(*preferences, diskUsage); }

base::Result<std::string> Bridge::ReadLog() {
  return logFile ? connectlog::Read(logFile->livePath()) : connectlog::Read();
}

base::Status Bridge::ClearLog() { return logFile ? logFile->Clear() : connectlog::Clear(); }

void writeBridgeError(httpserver::Response& response, int status, std::string_view message) {
  writeBridgeJSON(response, status, boost::json::object{{"error", message}});
}

void writeBridgeErrorCode(httpserver::Response& response, int status, std::string_view message,
                          std::string_view code) {
  writeBridgeJSON(response, status, boost::json::object{{"code", code}, {"error", message}});
}

std::string bearerToken(const httpserver::Request& request) {
  const std::string_view value = request.header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return {};
  return std::string(base::trimSpace(value.substr(kScheme.size())));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  std::array<unsigned char, 32> digestA{};
  std::array<unsigned char, 32> digestB{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, a.data(), a.size(), digestA.data());
  gnutls_hash_fast(GNUTLS_DIG_SHA256, b.data(), b.size(), digestB.data());
  unsigned char difference = 0;
  for (std::size_t i = 0; i < digestA.size(); ++i) difference |= digestA[i] ^ digestB[i];
  return difference == 0;
}

bool isPairableRequest(const httpserver::Request& request) {
  const auto& path = request.path();
  const auto& method = request.method();
  if (path == "/v1/pair") return method == "POST" || method == "OPTIONS";
  if (path == "/v1/health") return method == "GET" || method == "OPTIONS";
  return false;
}

}  // namespace connectbridge
