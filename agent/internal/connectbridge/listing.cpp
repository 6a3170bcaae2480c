// The transfer list the windows poll, and the removal of finished transfers from it. Listing runs
// every half second per window, so the registry's lock is held only while references are copied;
// rows are built outside it, each session's mutex held only for its own copy.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/transfer_registry.h"

namespace connectbridge {

std::vector<TransferSummary> TransferRegistry::list(std::vector<TransferSummary> waiting) const {
  std::vector<std::pair<std::string, std::shared_ptr<bridgeSession>>> live;
  std::shared_ptr<const HistoryList> finished;
  bool onSuccess = false;
  {
    std::lock_guard lock(mu_);
    live.assign(sessions_.begin(), sessions_.end());
    finished = history_;
    onSuccess = listCleanup_ == kListCleanupOnSuccess;
  }

  std::vector<TransferSummary> rows;
  rows.reserve(live.size() + waiting.size() + finished->size());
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

  std::ranges::move(waiting, std::back_inserter(rows));
  for (const HistoryRow& row : *finished) rows.push_back(*row);

  if (onSuccess) return withoutSuccessful(std::move(rows));
  return rows;
}

base::Status TransferRegistry::deleteFinished(const std::string& id) {
  std::lock_guard lock(mu_);
  if (const auto live = sessions_.find(id); live != sessions_.end()) {
    const std::shared_ptr<bridgeSession> session = live->second;
    std::lock_guard sessionLock(session->mu);
    if (!isFinishedState(session->status.state)) {
      return base::fail(fmt::format("transfer {} is still active - cancel it before deleting it", base::quote(id)));
    }
    sessions_.erase(live);
    session->closeLocked();
    return {};
  }
  const auto newest =
      std::ranges::find(*history_, id, [](const HistoryRow& row) -> const std::string& { return row->transferId; });
  if (newest == history_->end()) {
    return base::fail(fmt::format("no transfer {} is known to Quorin Rededez", base::quote(id)));
  }
  auto updated = std::make_shared<HistoryList>();
  updated->reserve(history_->size() - 1);
  updated->insert(updated->end(), history_->begin(), newest);
  updated->insert(updated->end(), std::next(newest), history_->end());
  history_ = std::move(updated);
  return {};
}

void TransferRegistry::clearFinished() {
  std::lock_guard lock(mu_);
  for (auto live = sessions_.begin(); live != sessions_.end();) {
    const std::shared_ptr<bridgeSession> session = live->second;
    std::lock_guard sessionLock(session->mu);
    if (isFinishedState(session->status.state)) {
      session->closeLocked();
      live = sessions_.erase(live);
    } else {
      ++live;
    }
  }
  history_ = std::make_shared<const HistoryList>();
}

}  // namespace connectbridge
