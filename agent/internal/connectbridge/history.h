#pragma once

// One row of the transfer list, as the windows and the history see a transfer.

#include <cstdint>
#include <string>
#include <tuple>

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

}  // namespace connectbridge
