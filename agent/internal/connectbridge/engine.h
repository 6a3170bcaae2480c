#pragma once
// What every client of the application calls: the HTTP routes, the main window's script API, the
// detail windows and the tray. No call waits on the network or on the end of a thread while it
// holds a lock, so a window's thread may make any of them. The texts of the errors are the ones
// the Bridge documents for each operation.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/connectbridge/disk_space.h"
#include "agent/internal/connectbridge/history.h"
#include "agent/internal/connectprefs/prefs.h"

namespace connectbridge {

// The states in which a transfer counts as in progress, for a quit that would stop it and an
// update that waits for it: starting, transferring, paused, queued (waiting web batches included)
// and retrying. An idle transfer does not count.
inline constexpr std::string_view kInFlightTransferStates[] = {"starting", "transferring", "paused", "queued",
                                                               "retrying"};
inline int countInFlight(const std::vector<TransferSummary>& transfers) {
  return static_cast<int>(std::ranges::count_if(transfers, [](const TransferSummary& row) {
    return std::ranges::find(kInFlightTransferStates, row.state) != std::end(kInFlightTransferStates);
  }));
}

class Engine {
 public:
  virtual ~Engine() = default;

  // Transfers.
  virtual std::vector<TransferSummary> ListTransfers() = 0;
  virtual base::Status CancelTransfer(const std::string& id) = 0;
  virtual base::Status PauseTransfer(const std::string& id) = 0;
  virtual base::Status ResumeTransfer(const std::string& id) = 0;
  virtual base::Status SetTransferSpeedLimit(const std::string& id, std::int64_t bytesPerSecond) = 0;
  virtual base::Status DeleteTransfer(const std::string& id) = 0;
  virtual void ClearHistory() = 0;
  // The download folder's free space against the user's threshold.
  virtual base::Result<DiskSpace> DownloadDiskSpace() = 0;

  // Settings.
  virtual base::Result<connectprefs::Preferences> GetPreferences() const = 0;
  virtual base::Result<connectprefs::Preferences> SetPreferences(const connectprefs::Preferences& preferences) = 0;
  virtual base::Result<connectprefs::Preferences> UpdatePreferences(std::string_view text) = 0;

  // The application's log: the end of the live file, and emptying it with every segment.
  virtual base::Result<std::string> ReadLog() = 0;
  virtual base::Status ClearLog() = 0;

  // Asks the shell for the main window.
  virtual void ShowWindow() = 0;
};

}  // namespace connectbridge
