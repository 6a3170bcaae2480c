#pragma once

// One row of the transfer list, as the windows and the history see a transfer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/internal/base/json.h"
#include "agent/internal/connectbridge/session.h"

namespace connectbridge {

struct TransferSummary {
  std::string transferId;
  std::string operation;
  std::string path;
  std::string state;
  std::string fileName;
  std::int64_t transferredBytes = 0;
  std::int64_t totalBytes = 0;
  double speedBps = 0;
  std::string error;
  std::string savedPath;
  std::string revealPath;
  std::int64_t startedAtMs = 0;
  std::int64_t completedAtMs = 0;
  std::int64_t currentSpeedLimitBps = 0;
  std::string warning;
  std::int64_t attempt = 0;
  std::int64_t maxAttempts = 0;
  std::int64_t nextRetryAtMs = 0;
  std::string batchId;
  std::string batchLabel;
  std::int64_t batchTotal = 0;
  std::int64_t batchTotalBytes = 0;
  bool webBatch = false;
  std::int64_t queuePosition = 0;
  std::int64_t filesTotal = 0;

  static constexpr auto jsonFields() {
    using base::json::field, base::json::kOmitEmpty;
    using T = TransferSummary;
    return std::tuple{field("transferId", &T::transferId),
                      field("operation", &T::operation),
                      field("path", &T::path),
                      field("state", &T::state),
                      field("fileName", &T::fileName, kOmitEmpty),
                      field("transferredBytes", &T::transferredBytes),
                      field("totalBytes", &T::totalBytes),
                      field("speedBps", &T::speedBps),
                      field("error", &T::error, kOmitEmpty),
                      field("savedPath", &T::savedPath, kOmitEmpty),
                      field("revealPath", &T::revealPath, kOmitEmpty),
                      field("startedAtMs", &T::startedAtMs, kOmitEmpty),
                      field("completedAtMs", &T::completedAtMs, kOmitEmpty),
                      field("currentSpeedLimitBps", &T::currentSpeedLimitBps, kOmitEmpty),
                      field("warning", &T::warning, kOmitEmpty),
                      field("attempt", &T::attempt, kOmitEmpty),
                      field("maxAttempts", &T::maxAttempts, kOmitEmpty),
                      field("nextRetryAtMs", &T::nextRetryAtMs, kOmitEmpty),
                      field("batchId", &T::batchId, kOmitEmpty),
                      field("batchLabel", &T::batchLabel, kOmitEmpty),
                      field("batchTotal", &T::batchTotal, kOmitEmpty),
                      field("batchTotalBytes", &T::batchTotalBytes, kOmitEmpty),
                      field("webBatch", &T::webBatch, kOmitEmpty),
                      field("queuePosition", &T::queuePosition, kOmitEmpty),
                      field("filesTotal", &T::filesTotal, kOmitEmpty)};
  }
  bool operator==(const TransferSummary&) const = default;
};

// The row of a session from copies of its credential, status and batch (taken under its mutex);
// the speed limit is the lister's to add.
TransferSummary summaryOf(const std::string& transferId, const transfer::ConnectCredentials& creds,
                          const transferStatus& status, const transferBatch& batch);

// The values of listCleanup: successful transfers leave the list at once, or only when the user
// removes them.
inline constexpr std::string_view kListCleanupOnSuccess = "onSuccess";
inline constexpr std::string_view kListCleanupManual = "manual";

// The history holds at most this many entries; all rows of one batch count as one entry.
inline constexpr std::size_t kHistoryEntryLimit = 200;

// How long a transfer the bridge finished by itself (a download, a folder, a chosen file) stays
// live, so that its page can still read the final status, before it moves to the history.
inline constexpr auto kHistoryDelay = std::chrono::seconds(120);

// The history, newest first. Rows never change once recorded and every change makes a new list,
// so a lister takes the whole history by copying one pointer.
using HistoryRow = std::shared_ptr<const TransferSummary>;
using HistoryList = std::vector<HistoryRow>;

// The rows without the successful ones: single transfers that completed, and every row of a batch
// whose listed rows all completed and that lists at least as many rows as it declares. The order
// of the rest stays.
std::vector<TransferSummary> withoutSuccessful(std::vector<TransferSummary> rows);
HistoryList withoutSuccessful(const HistoryList& rows);

// Cuts the history (newest first) just before the row that would start entry maxEntries + 1.
void limitHistory(HistoryList& rows, std::size_t maxEntries = kHistoryEntryLimit);

}  // namespace connectbridge
