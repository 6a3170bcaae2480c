// Where a download goes: the preferred folder under a free name, the Save As dialog, or, for a
// member of a batch, the folder chosen once for the whole batch.
#include <algorithm>

#include "agent/internal/base/files.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/downloads.h"
#include "agent/internal/connectbridge/private_folders.h"
#include "agent/internal/connectbridge/retry_basics.h"

namespace connectbridge {

namespace {

// Every failure to settle a destination is final: another attempt would meet the same settings,
// folders and dialogs.
std::unexpected<base::Error> finalFailure(std::string_view context, base::Error cause) {
  return base::fail(permanentError(base::wrap(context, std::move(cause))));
}

// For a path the user picked, where no other name is tried.
base::Error heldError(std::string_view destination) {
  return permanentError(base::Error("another download is writing " + base::quote(destination) + " right now"));
}

base::Error hiddenInHomeError(std::string_view destination) {
  return permanentError(
      base::Error("download path " + base::quote(destination) +
                  " would be a hidden file in the home folder; Quorin Rededez never creates one there"));
}

}  // namespace

// The id is copied into the claim but this object is held by pointer, so the claim must not
// outlive it.
NameClaim Downloads::nameClaimFor(const std::string& id) {
  return [this, id](const std::string& path) { return core_.downloadNames.hold(path, id); };
}

// Settles the folder and the path in one of three ways, then applies the checks they share. A
// default DownloadPlacement returned without an error means that the user closed the dialog.
base::Result<DownloadPlacement> Downloads::resolveDestination(const std::string& id, std::string_view name,
                                                              std::string_view manifestPath,
                                                              std::string_view folderRoot, const transferBatch& batch,
                                                              const base::Signal& stop) {
  auto settings = core_.preferences->Load();
  if (!settings) return finalFailure("could not load Quorin Rededez settings", std::move(settings.error()));

  std::string folder;
  base::Result<DownloadPlacement> placement;
  // Tested before askEveryTime, which resolveBatchFolder looks at itself: a batch asks for one
  // folder instead of showing Save As for each member.
  if (!batch.ID.empty()) {
    batchDownloadResolution chosen = resolveBatchFolder(batch, *settings, stop);
    if (chosen.err) return base::fail(std::move(*chosen.err));
    if (chosen.cancelled) return DownloadPlacement{};
    folder = chosen.folder;
    placement = placeBatchMember(id, batch.ID, folder, manifestPath, folderRoot, name);
  } else if (!settings->askEveryTime) {
    folder = settings->downloadDirectory;
    placement = placeSingleDownload(folder, name, nameClaimFor(id));
  } else {
    auto chosen = core_.saveFileDialog(std::string(name), settings->downloadDirectory);
    if (!chosen) return finalFailure("could not show the Save As dialog", std::move(chosen.error()));
    // A chosen path is taken as it is: an existing file there is replaced once the download is whole.
    if (!chosen->chosen) return DownloadPlacement{};
    const auto slash = chosen->path.rfind('/');
    // "/data/x.txt" gives "/data". For "/x.txt" the slash is at 0, and the minimum length of 1
    // keeps "/" instead of an empty folder. A bare name means the current folder.
    folder = slash == std::string::npos ? "." : chosen->path.substr(0, std::max<std::size_t>(slash, 1));
    placement = DownloadPlacement{.destination = chosen->path, .revealPath = chosen->path, .replaces = true};
  }
  // The Save As path has passed no name claim so far, so it is taken here. If another download
  // holds it, this one fails, since writing under another name would not be what the user chose.
  if (placement && placement->replaces && !core_.downloadNames.hold(placement->destination, id)) {
    return base::fail(heldError(placement->destination));
  }
  if (placement && createsHiddenEntryInHome(folder, placement->destination, base::homeDir())) {
    return base::fail(hiddenInHomeError(placement->destination));
  }
  return placement;
}

base::Result<DownloadPlacement> Downloads::placeBatchMember(const std::string& id, const std::string& batchID,
                                                            const std::string& folder, std::string_view manifestPath,
                                                            std::string_view folderRoot, std::string_view name) {
  // With no top folder name, the member is placed straight in the chosen folder, like a single
  // download.
  const std::string top = folderBaseName(folderRoot);
  if (top.empty()) return placeSingleDownload(folder, name, nameClaimFor(id));
  auto member = batchMemberPath(manifestPath, folderRoot, name);
  if (!member) return base::fail(std::move(member.error()));
  // Checked before the folder is made; the similar check in resolveDestination runs after this
  // method and would leave the refused folder behind.
  if (const std::string topPath = folder + "/" + top; createsHiddenEntryInHome(folder, topPath, base::homeDir())) {
    return base::fail(hiddenInHomeError(topPath + "/" + *member));
  }

  std::shared_ptr<batchDownloadEntry> entry;
  {
    std::lock_guard lock(batchFoldersMu_);
    // at() throws for an unknown batch; resolveDestination calls resolveBatchFolder first, which
    // adds the entry. Copying the shared pointer lets the lock on all batches go before the disk
    // is touched.
    entry = batchFolders_.at(batchID);
  }
  std::string topFolder;
  {
    // Held while the folder is made, so that members arriving together create it once and the
    // later ones find it in the map. The mutex belongs to the entry, so other batches are not held
    // up. A failure stores nothing, and the next member tries again.
    std::lock_guard lock(entry->foldersMu);
    auto known = entry->topFolders.find(top);
    if (known == entry->topFolders.end()) {
      auto created = createBatchTopFolder(folder, top);
      if (!created) return base::fail(std::move(created.error()));
      known = entry->topFolders.emplace(top, std::move(*created)).first;
    }
    // The path comes from the map rather than from folder and top, so all members follow what
    // createBatchTopFolder returned.
    topFolder = known->second;
  }
  return placeInBatchFolder(topFolder, *member);
}

// The first member to arrive adds the batch's entry and makes the choice, going by its own
// settings; the others wait for the entry's ready signal and copy the result.
batchDownloadResolution Downloads::resolveBatchFolder(const transferBatch& batch,
                                                      const connectprefs::Preferences& settings,
                                                      const base::Signal& stop) {
  std::shared_ptr<batchDownloadEntry> entry;
  bool chooses = false;
  {
    std::lock_guard lock(batchFoldersMu_);
    // Adding under the lock makes exactly one caller the chooser for an entry. The empty pointer
    // is filled before the lock goes, so no other member sees it null.
    auto [found, added] = batchFolders_.try_emplace(batch.ID);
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
    // Both signals may be closed by now; a choice already made wins over the stop.
    if (!entry->ready.closed()) return {.err = base::cancelledError()};
    return entry->resolution;
  }

  batchDownloadResolution resolution{.folder = settings.downloadDirectory};
  if (settings.askEveryTime) {
    auto chosen = core_.chooseDirectoryDialog(settings.downloadDirectory);
    if (!chosen) {
      resolution = {.err = permanentError(base::wrap("could not show the folder picker", std::move(chosen.error())))};
    } else if (!chosen->chosen) {
      // Replaces the whole resolution, so the default folder set above does not linger beside the
      // cancelled flag.
      resolution = {.cancelled = true};
    } else {
      resolution.folder = chosen->path;
    }
  }
  // Stored before the signal closes, because waiting members read it without a lock once ready is
  // closed. Failure and cancellation are stored as well: members that come later get the same
  // outcome without a second dialog. A new branch above must still reach the close, or the others
  // wait until they are stopped.
  entry->resolution = resolution;
  entry->ready.close();
  return resolution;
}

}  // namespace connectbridge
