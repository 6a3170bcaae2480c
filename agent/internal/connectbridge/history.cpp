// The transfer list's rows and the history of finished transfers.
#include "agent/internal/connectbridge/transfer_registry.h"

#include <malloc.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace connectbridge {

// Builds the rows of the transfer list and records finished transfers. When a transfer ends,
// moveToHistory takes its session out of the live map, puts its row at the front of a new history
// list, applies the entry limit and, if set, the cleanup of successful rows, then closes the
// session. Pruning and limiting both treat rows with the same batch id as a unit. The history and
// the cleanup setting are replaced under mu_, and where a session's mutex is needed as well, mu_
// is taken first.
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

namespace {

// What one batch id adds up to over a list of rows.
struct batchTally {
  std::int64_t members = 0;
  std::int64_t completed = 0;
  // The largest batchTotal among the batch's rows; 0 if no row declares one.
  std::int64_t declared = 0;
};

// Which rows withoutSuccessful keeps; row(i) gives the i-th row.
template <class RowAt>
std::vector<bool> rowsToKeep(std::size_t count, const RowAt& row) {
  // The keys view the batch ids inside the rows, so row(i) must return a reference to a row that
  // outlives this call, not a copy.
  std::unordered_map<std::string_view, batchTally> tallies;
  for (std::size_t i = 0; i < count; ++i) {
    const TransferSummary& r = row(i);
    if (r.batchId.empty()) continue;
    batchTally& tally = tallies[r.batchId];
    ++tally.members;
    if (r.state == kStateCompleted) ++tally.completed;
    // Rows of one batch may disagree: totals of 3, 3 and 0 count as 3.
    tally.declared = std::max(tally.declared, r.batchTotal);
  }
  std::vector<bool> keep(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TransferSummary& r = row(i);
    if (r.batchId.empty()) {
      keep[i] = r.state != kStateCompleted;
    } else {
      const batchTally& tally = tallies.at(r.batchId);
      // With 3 declared, two completed rows stay (2 < 3) and three leave together. With 0
      // declared, the second test never holds, so the batch leaves as soon as its listed rows are
      // all completed.
      keep[i] = tally.members != tally.completed || tally.members < tally.declared;
    }
  }
  return keep;
}

}  // namespace

std::vector<TransferSummary> withoutSuccessful(std::vector<TransferSummary> rows) {
  // The verdicts must be complete before the first row is moved out below, since they depend on
  // the batch ids and states of the whole list.
  const std::vector<bool> keep =
      rowsToKeep(rows.size(), [&rows](std::size_t i) -> const TransferSummary& { return rows[i]; });
  std::vector<TransferSummary> kept;
  kept.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(rows[i]));
  }
  return kept;
}

HistoryList withoutSuccessful(const HistoryList& rows) {
  const std::vector<bool> keep =
      rowsToKeep(rows.size(), [&rows](std::size_t i) -> const TransferSummary& { return *rows[i]; });
  HistoryList kept;
  kept.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (keep[i]) kept.push_back(rows[i]);
  }
  return kept;
}

void limitHistory(HistoryList& rows, std::size_t maxEntries) {
  std::unordered_set<std::string_view> batchesSeen;
  std::size_t entries = 0;
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    const std::string& batchID = (*row)->batchId;
    // A further row of a counted batch uses up no entry, so the list can hold more rows than
    // maxEntries.
    if (!batchID.empty() && !batchesSeen.insert(batchID).second) continue;
    if (++entries > maxEntries) {
      // Everything behind the cut goes, including older rows of batches that were already counted.
      rows.erase(row, rows.end());
      return;
    }
  }
}

void TransferRegistry::moveToHistory(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                                     TransferSummary row, const std::function<bool(const bridgeSession&)>& stillFinal) {
  {
    std::lock_guard lock(mu_);
    // Deleted, cleared or bootstrapped again meanwhile: that outcome is no longer the transfer's.
    const auto live = sessions_.find(id);
    // Comparing the pointer as well as the id catches a new session that has taken over the same
    // id.
    if (live == sessions_.end() || live->second != session) return;
    if (stillFinal) {
      std::lock_guard sessionLock(session->mu);
      if (!stillFinal(*session)) return;
    }
    // The caller's pointer must keep the session alive from here on, because it is still closed
    // below.
    sessions_.erase(live);

    auto updated = std::make_shared<HistoryList>();
    updated->reserve(history_->size() + 1);
    updated->push_back(std::make_shared<const TransferSummary>(std::move(row)));
    updated->insert(updated->end(), history_->begin(), history_->end());
    // A new single transfer can push the oldest one out as entry 201; another row of a listed
    // batch adds no entry.
    limitHistory(*updated);
    if (listCleanup_ == kListCleanupOnSuccess) *updated = withoutSuccessful(*updated);
    history_ = std::move(updated);
  }
  {
    // Closing waits until mu_ is released, so it does not hold up the rest of the registry.
    std::lock_guard lock(session->mu);
    session->closeLocked();
  }
  // This takes mu_ and then session mutexes, so it runs after both blocks have let go of theirs.
  returnFreeMemoryWhenIdle();
}

void TransferRegistry::returnFreeMemoryWhenIdle() const {
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : sessions_) {
      std::lock_guard sessionLock(session->mu);
      // One session that is neither finished nor idle is enough to skip the trim; with no sessions
      // at all it goes ahead.
      if (!isFinishedState(session->status.state) && session->status.state != kStateIdle) return;
    }
  }
  // Chunk buffers of a burst of transfers are freed into the allocator's arenas, one per thread
  // that ran them; handing that memory back lets the resident size fall to its idle level.
  ::malloc_trim(0);
}

void TransferRegistry::applyListCleanup(std::string_view setting) {
  const bool onSuccess = setting == kListCleanupOnSuccess;
  std::lock_guard lock(mu_);
  // While it is on, every recorded history is pruned already; only turning it on has work to do.
  if (onSuccess && listCleanup_ != kListCleanupOnSuccess) {
    history_ = std::make_shared<const HistoryList>(withoutSuccessful(*history_));
  }
  // Any value other than "onSuccess" is stored as manual. Switching back to manual does not
  // restore rows already pruned.
  listCleanup_ = onSuccess ? kListCleanupOnSuccess : kListCleanupManual;
}

}  // namespace connectbridge
