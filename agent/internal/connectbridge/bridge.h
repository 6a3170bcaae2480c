#pragma once

// The engine as one object: its parts by feature (engine_core.h holds what they share and the lock
// order), the Engine interface its clients call, and the loopback HTTP API in front of it, whose
// routes decode a request, call a part and write its answer (routes.cpp).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/connectbridge/bridge_options.h"
#include "agent/internal/connectbridge/chosen_uploads.h"
#include "agent/internal/connectbridge/downloads.h"
#include "agent/internal/connectbridge/engine.h"
#include "agent/internal/connectbridge/engine_core.h"
#include "agent/internal/connectbridge/folder_uploads.h"
#include "agent/internal/connectbridge/page_uploads.h"
#include "agent/internal/connectbridge/transfer_runs.h"
#include "agent/internal/connectbridge/transfer_sessions.h"
#include "agent/internal/connectbridge/trusted_sites.h"
#include "agent/internal/connectbridge/upload_streams.h"
#include "agent/internal/connectbridge/web_batches.h"
#include "agent/internal/httpserver/message.h"
#include "agent/internal/httpserver/router.h"

namespace connectbridge {

class Bridge final : public Engine, public std::enable_shared_from_this<Bridge> {
 public:
  static base::Result<std::shared_ptr<Bridge>> New(Options options);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The origin check wrapped around the route table.
  httpserver::Handler Handler();

  // Ends the background tasks and closes every session. Safe to call more than once.
  void Close();

  // Whether a browser origin may use the bridge.
  bool originAllowed(std::string_view origin) const;
  // The approved sites, in the order they were loaded and then approved.
  std::vector<std::string> TrustedSites() const { return trusted.list(); }

  // Engine. The errors of each are those of the part that does the work: TransferSessions for
  // cancel, pause, resume and limits, TransferRegistry for the list, deletes and clearing.
  std::vector<TransferSummary> ListTransfers() override;
  base::Status CancelTransfer(const std::string& id) override { return sessions.cancelTransfer(id); }
  base::Status PauseTransfer(const std::string& id) override { return sessions.pause(id); }
  base::Status ResumeTransfer(const std::string& id) override { return sessions.resume(id); }
  base::Status SetTransferSpeedLimit(const std::string& id, std::int64_t bytesPerSecond) override {
    return sessions.setSpeedLimit(id, bytesPerSecond);
  }
  // Fails, changing nothing, with "transfer \"id\" is still active - cancel it before deleting it"
  // or "no transfer \"id\" is known to Quorin Rededez".
  base::Status DeleteTransfer(const std::string& id) override { return core.transfers.deleteFinished(id); }
  void ClearHistory() override { core.transfers.clearFinished(); }
  base::Result<DiskSpace> DownloadDiskSpace() override;
  base::Result<connectprefs::Preferences> GetPreferences() const override { return core.settings.get(); }
  base::Result<connectprefs::Preferences> SetPreferences(const connectprefs::Preferences& preferences) override {
    return core.settings.set(preferences);
  }
  base::Result<connectprefs::Preferences> UpdatePreferences(std::string_view text) override {
    return core.settings.update(text, EngineSettings::ChangedBy::User);
  }
  base::Result<std::string> ReadLog() override;
  base::Status ClearLog() override;
  void ShowWindow() override { core.showWindow(); }

  // The transfers the engine knows, for tools and tests that look inside.
  TransferRegistry& transfers() { return core.transfers; }

 private:
  struct PrivateTag {};

 public:
  Bridge(PrivateTag, Options options);

 private:
  void registerRoutes();
  void withOriginCheck(httpserver::Request& request, httpserver::Response& response) const;
  // Asks the user to trust the requesting site (pair.cpp).
  void handlePair(httpserver::Request& request, httpserver::Response& response);
  void runEvery(std::chrono::milliseconds period, std::function<void()> task);

  // Who may call, fixed after construction but for the sites the user approves.
  std::string webOrigin;
  std::vector<std::string> webOriginSuffixes;
  trustedSites trusted;

  // The engine's parts; each refers to those before it.
  EngineCore core;
  TransferSessions sessions{core};
  TransferRuns runs{core, sessions};
  UploadStreams uploadStreams{core, sessions};
  PageUploads pageUploads{core, sessions, uploadStreams};
  FolderUploads folderUploads{core, sessions, uploadStreams};
  ChosenUploads chosenUploads{core, runs, uploadStreams};
  Downloads downloads{core, runs};
  WebBatches webBatches{core};

  // The periodic tasks: stall reports, lease expiry.
  base::Signal done;
  std::vector<std::thread> backgroundTasks;
  std::mutex closeMu;  // serializes Close so that the tasks are joined once
  httpserver::Router routes;
};

// The token of an "Authorization: Bearer <token>" header, trimmed; empty for any other spelling.
std::string bearerToken(const httpserver::Request& request);

// Whether a request from an untrusted origin may go on to pairing: "/v1/pair" with POST or
// OPTIONS, "/v1/health" with GET or OPTIONS.
bool isPairableRequest(const httpserver::Request& request);

// What the routes write: the answer, or a JSON value or an error directly.
template <class T>
void writeBridgeJSON(httpserver::Response& response, int status, const T& value) {
  writeAnswer(response, answerJSON(status, value));
}
inline void writeBridgeError(httpserver::Response& response, int status, std::string_view message) {
  writeAnswer(response, answerError(status, message));
}
inline void writeBridgeErrorCode(httpserver::Response& response, int status, std::string_view message,
                                 std::string_view code) {
  writeAnswer(response, answerErrorCode(status, message, code));
}

}  // namespace connectbridge
