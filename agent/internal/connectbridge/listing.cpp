// The transfer list the windows poll, and the removal of finished transfers from it. Listing runs
// every half second per window, so the bridge's mutex is held only while references are copied;
// rows are built outside it, each session's mutex held only for its own copy.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

std::vector<TransferSummary> Bridge::ListTransfers() {
  std::vector<std::pair<std::string, std::shared_ptr<bridgeSession>>> live;
  std::shared_ptr<const HistoryList> finished;
  bool onSuccess = false;
  {
    std::lock_guard lock(mu);
    live.assign(sessions.begin(), sessions.end());
    finished = history;
    onSuccess = listCleanup == kListCleanupOnSuccess;
  }

  std::vector<TransferSummary> rows;
  rows.reserve(live.size() + finished->size());
  for (const auto& [id, session] : live) {
    std::shared_ptr<byteRateLimiter> limiter;
    {
      std::lock_guard lock(session->mu);
      rows.push_back(summaryOf(id, session->creds, session->status, session->batch));
      limiter = session->limiterLocked();
    }
    if (limiter) rows.back().currentSpeedLimitBps = limiter->getLimit();
  }
  // The map is ordered by id already, but the order is the list's promise, not the map's.
  std::ranges::sort(rows, {}, &TransferSummary::transferId);

  std::vector<TransferSummary> waiting = leases.queuedSummaries<TransferSummary>();
  std::ranges::move(waiting, std::back_inserter(rows));
  for (const HistoryRow& row : *finished) rows.push_back(*row);

  if (onSuccess) return withoutSuccessful(std::move(rows));
  return rows;
}

base::Status Bridge::DeleteTransfer(const std::string& id) {
  std::lock_guard lock(mu);
  if (const auto live = sessions.find(id); live != sessions.end()) {
    const std::shared_ptr<bridgeSession> session = live->second;
    std::lock_guard sessionLock(session->mu);
    if (!isFinishedState(session->status.state)) {
      return base::fail(fmt::format("transfer {} is still active - cancel it before deleting it", base::quote(id)));
    }
    sessions.erase(live);
    session->closeLocked();
    return {};
  }
  const auto newest =
      std::ranges::find(*history, id, [](const HistoryRow& row) -> const std::string& { return row->transferId; });
  if (newest == history->end()) {
    return base::fail(fmt::format("no transfer {} is known to Quorin Rededez", base::quote(id)));
  }
  auto updated = std::make_shared<HistoryList>();
  updated->reserve(history->size() - 1);
  updated->insert(updated->end(), history->begin(), newest);
  updated->insert(updated->end(), std::next(newest), history->end());
  history = std::move(updated);
  return {};
}

void Bridge::ClearHistory() {
  std::lock_guard lock(mu);
  for (auto live = sessions.begin(); live != sessions.end();) {
    const std::shared_ptr<bridgeSession> session = live->second;
    std::lock_guard sessionLock(session->mu);
    if (isFinishedState(session->status.state)) {
      session->closeLocked();
      live = sessions.erase(live);
    } else {
      ++live;
    }
  }
  history = std::make_shared<const HistoryList>();
}

}  // namespace connectbridge
