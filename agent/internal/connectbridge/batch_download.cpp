// Where a download goes: the preferred folder under a free name, the Save As dialog, or, for a
// member of a batch, the folder chosen once for the whole batch.
#include "agent/internal/connectbridge/bridge.h"
#include "agent/internal/connectbridge/retry_basics.h"

namespace connectbridge {

namespace {

// Every failure to settle a destination is final: another attempt would meet the same settings,
// folders and dialogs.
std::unexpected<base::Error> finalFailure(std::string_view context, base::Error cause) {
  return base::fail(permanentError(base::wrap(context, std::move(cause))));
}

}  // namespace

base::Result<DownloadPlacement> Bridge::resolveDownloadDestination(std::string_view name,
                                                                   std::string_view manifestPath,
                                                                   std::string_view folderRoot,
                                                                   const transferBatch& batch,
                                                                   const base::Signal& stop) {
  auto settings = preferences->Load();
  if (!settings) return finalFailure("could not load Quorin Rededez settings", std::move(settings.error()));

  if (!batch.ID.empty()) {
    batchDownloadResolution folder = resolveBatchDownloadFolder(batch, *settings, stop);
    if (folder.err) return base::fail(std::move(*folder.err));
    if (folder.cancelled) return DownloadPlacement{};
    return placeBatchDownload(folder.folder, manifestPath, folderRoot, name);
  }
  if (!settings->askEveryTime) return placeSingleDownload(settings->downloadDirectory, name);

  auto chosen = saveFileDialog(std::string(name), settings->downloadDirectory);
  if (!chosen) return finalFailure("could not show the Save As dialog", std::move(chosen.error()));
  // A chosen path is taken as it is: an existing file there is replaced once the download is whole.
  if (!chosen->chosen) return DownloadPlacement{};
  return DownloadPlacement{.destination = chosen->path, .revealPath = chosen->path};
}

batchDownloadResolution Bridge::resolveBatchDownloadFolder(const transferBatch& batch,
                                                           const connectprefs::Preferences& settings,
                                                           const base::Signal& stop) {
  std::shared_ptr<batchDownloadEntry> entry;
  bool chooses = false;
  {
    std::lock_guard lock(mu);
    auto [found, added] = batchDownloadDestinations.try_emplace(batch.ID);
    if (added) found->second = std::make_shared<batchDownloadEntry>();
    entry = found->second;
    chooses = added;
  }

  if (!chooses) {
    // The member that chooses may keep its picker open for as long as the user likes; a member
    // stopped meanwhile does not wait for it.
    base::Waiter waiter;
    waiter.add(entry->ready);
    waiter.add(stop);
    while (!entry->ready.closed() && !stop.closed()) waiter.wait();
    if (!entry->ready.closed()) return {.err = base::cancelledError()};
    return entry->resolution;
  }

  batchDownloadResolution resolution{.folder = settings.downloadDirectory};
  if (settings.askEveryTime) {
    auto chosen = chooseDirectoryDialog(settings.downloadDirectory);
    if (!chosen) {
      resolution = {.err = permanentError(base::wrap("could not show the folder picker", std::move(chosen.error())))};
    } else if (!chosen->chosen) {
      resolution = {.cancelled = true};
    } else {
      resolution.folder = chosen->path;
    }
  }
  entry->resolution = resolution;
  entry->ready.close();
  return resolution;
}

}  // namespace connectbridge
