/*
 * Carries preferences between the store and the running engine. Changes through set and update
 * hold changeMu_ and meet in setLocked, which saves, reads back and applies them to the bandwidth
 * limits, the queue and the transfer list. A refresh applies what the store holds, and a failed
 * read there leaves the engine as it was.
 */
#include "agent/internal/base/files.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/engine_core.h"
#include "agent/internal/connectbridge/private_folders.h"

namespace connectbridge {

void EngineSettings::apply(const connectprefs::Preferences& settings) {
  core_.uploadBandwidth.setLimit(settings.maxUploadBytesPerSecond);
  core_.downloadBandwidth.setLimit(settings.maxDownloadBytesPerSecond);
  core_.queue.configure(settings.queueingEnabled, settings.maxConcurrentTransfers);
  core_.transfers.applyListCleanup(settings.transferListCleanup);
}

void EngineSettings::refresh() {
  auto loaded = core_.preferences->Load();
  if (!loaded) {
    core_.logger->warn(
        "Quorin Rededez could not read its preferences; keeping the previous queue and bandwidth settings",
        {{"error", loaded.error()}});
    return;
  }
  apply(*loaded);
}

base::Result<connectprefs::Preferences> EngineSettings::get() const { return core_.preferences->Load(); }

base::Result<connectprefs::Preferences> EngineSettings::set(const connectprefs::Preferences& settings) {
  std::lock_guard changing(changeMu_);
  return setLocked(settings);
}

// The caller holds changeMu_. Applying the reloaded settings keeps the engine and the returned
// value in line with what the store gives back. When the reload fails, the save has already
// happened, but the engine keeps its previous settings.
base::Result<connectprefs::Preferences> EngineSettings::setLocked(const connectprefs::Preferences& settings) {
  if (auto saved = core_.preferences->Save(settings); !saved) return base::fail(saved.error());
  auto loaded = core_.preferences->Load();
  if (!loaded) return base::fail(loaded.error());
  apply(*loaded);
  return loaded;
}

base::Result<connectprefs::Preferences> EngineSettings::update(std::string_view text, ChangedBy by) {
  // Loading, merging and saving are one step, so concurrent changes never lose each other.
  std::lock_guard changing(changeMu_);
  auto current = core_.preferences->Load();
  if (!current) return base::failWrap("could not load the current settings", current.error());
  auto merged = connectprefs::Decode(text, *current);
  if (!merged) return base::failWrap("preferences payload is not valid JSON", merged.error());
  // A folder the user chose stays whatever it is; a page may only move downloads elsewhere.
  if (by == ChangedBy::Page && merged->downloadDirectory != current->downloadDirectory &&
      !base::trimSpace(merged->downloadDirectory).empty()) {
    // Reached only when a page names a different, non-blank folder, so a page may send back the
    // current one even if it is hidden. A refusal returns before setLocked, and none of the page's
    // other changes are saved either.
    if (auto refused = pageDownloadFolderRefusal(merged->downloadDirectory, base::homeDir())) {
      return base::fail(*refused);
    }
  }
  return setLocked(*merged);
}

}  // namespace connectbridge
