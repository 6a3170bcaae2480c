#pragma once

// Leases: a page's place in the transfer queue for a batch of web transfers it is about to feed.
// The page renews its lease while it waits and while the batch runs; a lease that is not renewed
// for a time-to-live is dropped and its slot or place passes on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/time.h"
#include "agent/internal/connectbridge/transfer_queue.h"

namespace connectbridge {

inline constexpr auto kLeaseTTL = std::chrono::seconds(30);
inline constexpr std::int64_t kLeaseRenewIntervalMs = 10'000;
inline constexpr std::int64_t kLeasePollIntervalMs = 2'000;
inline constexpr std::size_t kMaxLeases = 1'000;

// What the lease endpoints need beyond the records below.
inline constexpr std::size_t kLeaseRequestBodyLimit = 1 << 20;
inline constexpr std::string_view kLeaseRequestNotJSON = "lease request is not valid JSON";
inline constexpr std::string_view kLeaseNotFoundMessage =
    "Quorin Rededez has no such web transfer slot - it was released or expired";
inline constexpr std::string_view kLeaseNotFoundCode = "lease_not_found";
// The prefix of a waiting batch's transfer id in the transfer list.
inline constexpr std::string_view kLeaseTransferIDPrefix = "lease:";

// "Quorin Rededez has too many waiting web transfers" (answered with 429).
base::Error errTooManyLeases();
bool isTooManyLeases(const base::Error& error);

// The body of POST /v1/leases; every key is optional.
struct leaseRequest {
  std::string label;
  std::string operation;  // "upload", "download" or empty
  std::int64_t files = 0;
  std::int64_t totalBytes = 0;
  std::string batchId;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{
        field("label", &leaseRequest::label),
        field("operation", &leaseRequest::operation),
        field("files", &leaseRequest::files),
        field("totalBytes", &leaseRequest::totalBytes),
        field("batchId", &leaseRequest::batchId),
    };
  }
};

// The answer of the request and renew endpoints.
struct leaseView {
  std::string leaseId;
  std::string state;  // "queued", "granted" or "cancelled"
  int position = 0;   // 1-based place in line while queued, else 0
  std::int64_t renewIntervalMs = kLeaseRenewIntervalMs;
  std::int64_t pollIntervalMs = kLeasePollIntervalMs;
  std::int64_t expiresAfterMs = std::chrono::milliseconds(kLeaseTTL).count();

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{
        field("leaseId", &leaseView::leaseId),
        field("state", &leaseView::state),
        field("position", &leaseView::position),
        field("renewIntervalMs", &leaseView::renewIntervalMs),
        field("pollIntervalMs", &leaseView::pollIntervalMs),
        field("expiresAfterMs", &leaseView::expiresAfterMs),
    };
  }
};

// A lease still waiting for its slot, as the transfer list shows it.
struct QueuedLease {
  std::string id;
  std::string label;
  std::string operation;
  std::int64_t files = 0;
  std::int64_t totalBytes = 0;
  base::Time createdAt;
  int position = 0;
};

// Fills the buffer from the system's cryptographic random source.
using RandomSource = std::function<base::Status(std::span<std::uint8_t> out)>;
base::Status systemRandom(std::span<std::uint8_t> out);

// 32 lower-case hex digits of 16 random bytes; should the source fail, the local time `now` as
// YYYYMMDDhhmmss and nine digits of nanoseconds.
std::string newLeaseID(const RandomSource& random = systemRandom, base::Time now = std::chrono::system_clock::now());

struct batchLease {
  std::string id;
  std::shared_ptr<queueWaiter> waiter;
  std::string label;
  std::string operation;
  std::int64_t files = 0;
  std::int64_t totalBytes = 0;
  std::string batchID;
  base::Time createdAt;
  base::Time renewedAt;
  bool cancelled = false;
};

class leaseRegistry {
 public:
  using Clock = std::function<base::Time()>;

  explicit leaseRegistry(transferQueue& queue, Clock now = systemNow, RandomSource random = systemRandom);
  leaseRegistry(const leaseRegistry&) = delete;
  leaseRegistry& operator=(const leaseRegistry&) = delete;

  // A new lease in the queue. Fails with errTooManyLeases when kMaxLeases remain after expiry, and
  // with another error if a new id repeats a live one (possible only while the random source fails).
  base::Result<leaseView> request(const leaseRequest& batch);
  // The lease's view, nullopt when unknown (released or expired). A cancelled lease answers
  // "cancelled" once more and is then forgotten.
  std::optional<leaseView> renew(std::string_view id);
  // Frees the lease's slot or place; unknown ids are ignored.
  void release(std::string_view id);
  // Withdraws the lease from the queue and lets it answer "cancelled" for one more time-to-live.
  // True when the id exists, also when it was cancelled before.
  bool cancel(std::string_view id);
  // Cancels every lease of the batch; true when any lease has that batch id. An empty id matches
  // nothing.
  bool cancelBatch(std::string_view batchID);
  // Drops the leases not renewed within the time-to-live; how many.
  int expire();

  // Leases still waiting for a slot, in queue order.
  std::vector<QueuedLease> queuedLeases() const;
  // The same as rows of the transfer list. Row has the transfer list's fields transferId,
  // operation, state, fileName, totalBytes, filesTotal, queuePosition, startedAtMs and webBatch.
  template <class Row>
  std::vector<Row> queuedSummaries() const;

  static base::Time systemNow() { return std::chrono::system_clock::now(); }

 private:
  int expireLocked();
  leaseView viewLocked(const batchLease& lease) const;
  void cancelLocked(batchLease& lease);

  transferQueue& queue;
  const Clock now;
  const RandomSource random;
  mutable std::mutex mu;
  std::unordered_map<std::string, batchLease> leases;
};

template <class Row>
std::vector<Row> leaseRegistry::queuedSummaries() const {
  std::vector<Row> rows;
  for (QueuedLease& lease : queuedLeases()) {
    Row& row = rows.emplace_back();
    row.transferId = std::string(kLeaseTransferIDPrefix) + lease.id;
    row.operation = lease.operation.empty() ? std::string("upload") : std::move(lease.operation);
    row.state = "queued";
    row.fileName = std::move(lease.label);
    row.totalBytes = lease.totalBytes;
    row.filesTotal = static_cast<decltype(row.filesTotal)>(lease.files);
    row.queuePosition = lease.position;
    row.startedAtMs = base::unixMillis(lease.createdAt);
    row.webBatch = true;
  }
  return rows;
}

}  // namespace connectbridge
