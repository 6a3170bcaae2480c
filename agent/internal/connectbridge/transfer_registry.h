#pragma once

// The transfers the engine knows: the live ones by id, the history of finished ones, and the
// records of stopped transfers and batches. One lock guards all three, because a transfer moves
// from the live map into the history, or is deleted from either, in one step that a listing never
// sees half done. The registry's lock may be held while a session's own mu is taken, never the
// other way round.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/time.h"
#include "agent/internal/connectbridge/cancel_records.h"
#include "agent/internal/connectbridge/history.h"
#include "agent/internal/connectbridge/session.h"

namespace connectbridge {

class TransferRegistry {
 public:
  using Clock = std::function<base::Time()>;
  using LiveTransfer = std::pair<std::string, std::shared_ptr<bridgeSession>>;

  explicit TransferRegistry(Clock clock) : clock_(std::move(clock)) {}
  TransferRegistry(const TransferRegistry&) = delete;
  TransferRegistry& operator=(const TransferRegistry&) = delete;

  // Live transfers (transfer_registry.cpp).
  // The live session of a transfer, or null.
  std::shared_ptr<bridgeSession> find(std::string_view id) const;
  // The same, or "no active transfer with this ID".
  base::Result<std::shared_ptr<bridgeSession>> byID(std::string_view id) const;
  // Puts the session `make` builds in place of the transfer's live one, which is closed. `make`
  // learns whether an agent accepted the old one. A cancelled live session stays: its reason (or
  // kCancelledInBridgeReason) comes back and nothing changes.
  std::optional<std::string> replace(const std::string& id,
                                     const std::function<std::shared_ptr<bridgeSession>(bool agentAccepted)>& make);
  // Takes the session out, if the map still holds this very one, and closes it.
  void evict(const std::string& id, const std::shared_ptr<bridgeSession>& session);
  // Every live transfer, copied under the lock.
  std::vector<LiveTransfer> live() const;
  // Closes and forgets every live transfer.
  void closeAll();
  // The bytes that running downloads other than `leftOutID` still have to write.
  std::int64_t pendingDownloadBytes(std::string_view leftOutID) const;

  // Cancellation records (cancel_records.cpp): each counts for two hours from when it was written;
  // recording again starts a fresh two hours. An empty batch id records nothing.
  void tombstoneTransfer(const std::string& id, std::string_view reason);
  void tombstoneBatch(const std::string& batchID, std::string_view reason);
  // The reason of a live record of the transfer or, failing that, of its batch.
  std::optional<std::string> cancelledReason(std::string_view id, std::string_view batchID) const;
  // Forgets records whose time is over.
  void pruneCancelTombstones();

  // The history (history.cpp, listing.cpp).
  // Moves a finished transfer into the history and closes it, unless it was deleted, cleared or
  // bootstrapped again meanwhile, or `stillFinal` (asked under the session's mu) disagrees.
  void moveToHistory(const std::string& id, const std::shared_ptr<bridgeSession>& session, TransferSummary row,
                     const std::function<bool(const bridgeSession&)>& stillFinal = nullptr);
  // Live transfers by id, then the `waiting` rows, then the history, newest first; without the
  // successful ones when the list cleans up on success.
  std::vector<TransferSummary> list(std::vector<TransferSummary> waiting) const;
  // Removes a finished transfer, live or in the history (its newest row).
  base::Status deleteFinished(const std::string& id);
  // Removes every finished live transfer and the whole history.
  void clearFinished();
  // "onSuccess" or "manual"; turning "onSuccess" on prunes the history at once.
  void applyListCleanup(std::string_view setting);

 private:
  using Records = std::map<std::string, cancelTombstone, std::less<>>;

  base::Time now() const { return clock_(); }
  // Gives the allocator's free memory back to the system once no transfer moves bytes any more.
  void returnFreeMemoryWhenIdle() const;

  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<bridgeSession>, std::less<>> sessions_;
  Records cancelledTransfers_;
  Records cancelledBatches_;
  // Replaced whole on every change, so a listing copies a pointer.
  std::shared_ptr<const HistoryList> history_ = std::make_shared<const HistoryList>();
  std::string listCleanup_ = std::string(kListCleanupManual);
};

}  // namespace connectbridge
