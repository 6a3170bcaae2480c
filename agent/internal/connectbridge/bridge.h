#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/connectbridge/trusted_sites.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/connectprefs/prefs.h"
#include "agent/internal/httpserver/message.h"
#include "agent/internal/httpserver/router.h"
#include "agent/internal/nativedialog/dialog.h"

namespace connectbridge {

// What a file or folder picker answered: chosen is false when the user cancelled.
using DialogChoice = nativedialog::Choice;

// Free and total bytes of the file system that holds a path.
struct DiskUsage {
  std::uint64_t freeBytes = 0;
  std::uint64_t totalBytes = 0;
};

using SaveFileDialogFunc =
    std::function<base::Result<DialogChoice>(const std::string& suggestedName, const std::string& startFolder)>;
using ChooseFileDialogFunc =
    std::function<base::Result<DialogChoice>(const std::string& prompt, const std::string& startFolder)>;
using ChooseDirectoryDialogFunc = std::function<base::Result<DialogChoice>(const std::string& startFolder)>;
using ConfirmSiteFunc = std::function<base::Result<bool>(const std::string& site)>;
using VerifySiteFunc = std::function<base::Status(const base::Context& ctx, const std::string& site)>;
using diskUsageFunc = std::function<base::Result<DiskUsage>(const std::string& path)>;

// The bridge's construction record. Every outside effect is an operation that tests can replace;
// an empty field takes its default.
struct Options {
  std::string webOrigin;
  std::vector<std::string> webOriginSuffixes;
  std::shared_ptr<connectlog::Logger> logger;
  std::shared_ptr<connectprefs::Store> preferences;
  SaveFileDialogFunc saveFileDialog;
  ChooseFileDialogFunc chooseFileDialog;
  ChooseDirectoryDialogFunc chooseDirectoryDialog;
  std::function<void()> showWindow;
  std::shared_ptr<TrustedSiteStore> trustedSiteStore;
  ConfirmSiteFunc confirmSite;
  VerifySiteFunc verifySite;
  diskUsageFunc diskUsage;
};

// The loopback HTTP API and all transfer state of the process.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static base::Result<std::shared_ptr<Bridge>> New(Options options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The origin check wrapped around the route table.
  httpserver::Handler Handler();

  // Ends the background tasks and closes every session. Safe to call more than once.
  void Close();

  // Whether a browser origin may use the bridge.
  bool originAllowed(std::string_view origin) const;

  // The stored settings, as they are.
  base::Result<connectprefs::Preferences> GetPreferences() const;
  // Saves the settings, reads them back and applies what the file now holds.
  base::Result<connectprefs::Preferences> SetPreferences(const connectprefs::Preferences& preferences);
  // Merges JSON text into the stored settings (absent keys keep their values), then SetPreferences.
  base::Result<connectprefs::Preferences> UpdatePreferences(std::string_view text);

  // The approved sites, in the order they were loaded and then approved.
  std::vector<std::string> TrustedSites() const { return trusted.list(); }

 private:
  struct PrivateTag {};

 public:
  Bridge(PrivateTag, Options options);

 private:
  void registerRoutes();
  void withOriginCheck(httpserver::Request& request, httpserver::Response& response) const;
  void handleHealth(httpserver::Request& request, httpserver::Response& response);
  void handleShowWindow(httpserver::Request& request, httpserver::Response& response);
  void handlePair(httpserver::Request& request, httpserver::Response& response);
  void handleGetPreferences(httpserver::Request& request, httpserver::Response& response);
  void handleSetPreferences(httpserver::Request& request, httpserver::Response& response);
  void refreshPreferences();
  base::Result<connectprefs::Preferences> setPreferencesLocked(const connectprefs::Preferences& settings);
  void applyPreferences(const connectprefs::Preferences& preferences);
  void runEvery(std::chrono::milliseconds period, void (Bridge::*task)());
  void reportStalledFiles();
  void expireLeasesLoop();

  // Configuration, fixed after construction.
  std::string webOrigin;
  std::vector<std::string> webOriginSuffixes;
  trustedSites trusted;
  std::shared_ptr<connectlog::Logger> logger;
  std::shared_ptr<connectprefs::Store> preferences;
  SaveFileDialogFunc saveFileDialog;
  ChooseFileDialogFunc chooseFileDialog;
  ChooseDirectoryDialogFunc chooseDirectoryDialog;
  std::function<void()> showWindow;
  ConfirmSiteFunc confirmSite;
  VerifySiteFunc verifySite;
  diskUsageFunc diskUsage;

  // State.
  base::Signal done;
  std::vector<std::thread> backgroundTasks;
  std::mutex closeMu;  // serializes Close so that the tasks are joined once
  // One settings change at a time, so each answer is what the file held right after its save.
  std::mutex preferencesMu;
  mutable std::mutex mu;
  std::string listCleanup = "manual";
  httpserver::Router routes;
};

// The bridge's JSON answers: the value, then one newline. A value that cannot be encoded leaves
// the body empty; the status stands.
template <class T>
void writeBridgeJSON(httpserver::Response& response, int status, const T& value) {
  response.header().set("Content-Type", "application/json");
  response.writeHeader(status);
  if (auto text = base::json::encode(value)) {
    response.write(*text);
    response.write("\n");
  }
}

// {"error": message}
void writeBridgeError(httpserver::Response& response, int status, std::string_view message);
// {"code": code, "error": message}
void writeBridgeErrorCode(httpserver::Response& response, int status, std::string_view message,
                          std::string_view code);

// The token of an "Authorization: Bearer <token>" header, trimmed; empty for any other spelling.
std::string bearerToken(const httpserver::Request& request);

// Compares the SHA-256 digests of both texts in full, so the time taken says nothing about where
// they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Whether a request from an untrusted origin may go on to pairing: "/v1/pair" with POST or
// OPTIONS, "/v1/health" with GET or OPTIONS.
bool isPairableRequest(const httpserver::Request& request);

}  // namespace connectbridge
