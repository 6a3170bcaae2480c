// The user's settings as the running bridge reads, applies and changes them.
#include "agent/internal/base/json_value.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/bridge.h"
#include "agent/internal/connectbridge/private_folders.h"

namespace connectbridge {

namespace {

constexpr std::size_t kPreferencesBodyLimit = 1 << 20;

}  // namespace

void Bridge::applyPreferences(const connectprefs::Preferences& settings) {
  uploadBandwidth.setLimit(settings.maxUploadBytesPerSecond);
  downloadBandwidth.setLimit(settings.maxDownloadBytesPerSecond);
  queue.configure(settings.queueingEnabled, settings.maxConcurrentTransfers);
  applyListCleanup(settings.transferListCleanup);
}

void Bridge::refreshPreferences() {
  auto loaded = preferences->Load();
  if (!loaded) {
    logger->warn("Quorin Rededez could not read its preferences; keeping the previous queue and bandwidth settings",
                 {{"error", loaded.error()}});
    return;
  }
  applyPreferences(*loaded);
}

base::Result<connectprefs::Preferences> Bridge::GetPreferences() const { return preferences->Load(); }

base::Result<connectprefs::Preferences> Bridge::SetPreferences(const connectprefs::Preferences& settings) {
  std::lock_guard changing(preferencesMu);
  return setPreferencesLocked(settings);
}

base::Result<connectprefs::Preferences> Bridge::setPreferencesLocked(const connectprefs::Preferences& settings) {
  if (auto saved = preferences->Save(settings); !saved) return base::fail(saved.error());
  auto loaded = preferences->Load();
  if (!loaded) return base::fail(loaded.error());
  applyPreferences(*loaded);
  return loaded;
}

base::Result<connectprefs::Preferences> Bridge::UpdatePreferences(std::string_view text) {
  return updatePreferences(text, PreferencesChangedBy::User);
}

base::Result<connectprefs::Preferences> Bridge::updatePreferences(std::string_view text, PreferencesChangedBy by) {
  // Loading, merging and saving are one step, so concurrent changes never lose each other.
  std::lock_guard changing(preferencesMu);
  auto current = preferences->Load();
  if (!current) return base::failWrap("could not load the current settings", current.error());
  auto merged = connectprefs::Decode(text, *current);
  if (!merged) return base::failWrap("preferences payload is not valid JSON", merged.error());
  // A folder the user chose stays whatever it is; a page may only move downloads elsewhere.
  if (by == PreferencesChangedBy::Page && merged->downloadDirectory != current->downloadDirectory &&
      !base::trimSpace(merged->downloadDirectory).empty()) {
    if (auto refused = pageDownloadFolderRefusal(merged->downloadDirectory, base::homeDir())) {
      return base::fail(*refused);
    }
  }
  return setPreferencesLocked(*merged);
}

void Bridge::handleGetPreferences(httpserver::Request&, httpserver::Response& response) {
  auto loaded = GetPreferences();
  if (!loaded) {
    writeBridgeError(response, 500, "could not load settings: " + loaded.error().message());
    return;
  }
  writeBridgeJSON(response, 200, *loaded);
}

void Bridge::handleSetPreferences(httpserver::Request& request, httpserver::Response& response) {
  auto body = request.readBody(kPreferencesBodyLimit);
  if (!body || !base::json::parse(*body)) {
    writeBridgeError(response, 400, "preferences payload is not valid JSON");
    return;
  }
  auto updated = updatePreferences(*body, PreferencesChangedBy::Page);
  if (!updated) {
    writeBridgeError(response, 400, "could not save settings: " + updated.error().message());
    return;
  }
  writeBridgeJSON(response, 200, *updated);
}

}  // namespace connectbridge
