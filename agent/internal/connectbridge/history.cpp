// The transfer list's rows and the history of finished transfers.
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

TransferSummary summaryOf(const std::string& transferId, const transfer::ConnectCredentials& creds,
                          const transferStatus& status, const transferBatch& batch) {
  TransferSummary row;
  row.transferId = transferId;
  row.operation = creds.Operation;
  row.path = creds.Path;
  row.state = status.state;
  row.fileName = status.fileName;
  row.transferredBytes = status.transferredBytes;
  row.totalBytes = status.totalBytes;
  row.speedBps = status.speedBps;
  row.error = status.error;
  row.savedPath = status.savedPath;
  row.revealPath = status.revealPath;
  row.startedAtMs = status.startedAtMs;
  row.completedAtMs = status.completedAtMs;
  row.warning = status.warning;
  row.attempt = status.attempt;
  row.maxAttempts = status.maxAttempts;
  row.nextRetryAtMs = status.nextRetryAtMs;
  row.batchId = batch.ID;
  row.batchLabel = batch.Label;
  row.batchTotal = batch.Total;
  row.batchTotalBytes = batch.TotalBytes;
  return row;
}

// The history list is not part of this build yet: a finished transfer stays in the session map
// with its final status, where status requests, cancellation and the bridge's Close still reach
// it. Moving it (out of the map, closed, its row first in the history) belongs here.
void Bridge::recordHistory(const std::string&, const std::shared_ptr<bridgeSession>&, TransferSummary) {}

}  // namespace connectbridge
