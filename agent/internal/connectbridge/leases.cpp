/*
 * Keeps the leases in one map under one mutex and pairs each with a waiter in the transfer queue,
 * which alone decides who holds a slot. A request enqueues a waiter and stores the lease; renewals
 * then report the waiter's standing and push the lease's expiry back. Release, cancellation and
 * expiry withdraw the waiter, so the place or slot goes to others. Requests and renewals drop
 * lapsed leases before doing their own work. Helpers ending in Locked expect the caller to hold
 * the mutex.
 */
#include "agent/internal/connectbridge/leases.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace connectbridge {

namespace {

constexpr std::string_view kTooManyLeases = "Quorin Rededez has too many waiting web transfers";

}  // namespace

base::Error errTooManyLeases() { return base::Error(std::string(kTooManyLeases)); }

// Compares the text, so the constant must stay shared with the function that builds the error. An
// error that carries a cause is not a match, even with the same text.
bool isTooManyLeases(const base::Error& error) { return error.message() == kTooManyLeases && !error.cause(); }

base::Status systemRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = getrandom(out.data(), out.size(), 0);
    // A signal that arrives before any byte was delivered gives EINTR; nothing was written, so the
    // same span is tried again.
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::failWrap("read the system's random source", base::Error::fromErrno(errno));
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on with the unfilled rest
    // until the span is empty.
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string newLeaseID(const RandomSource& random, base::Time now) {
  std::array<std::uint8_t, 16> bytes{};
  if (random(bytes)) {
    std::string id;
    id.reserve(2 * bytes.size());
    for (const std::uint8_t b : bytes) fmt::format_to(std::back_inserter(id), "{:02x}", b);
    return id;
  }
  // Unique enough for the few leases of one process, and never blocks a page on a broken source.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // The part of the time below one second, padded to nine digits in the id: 42 ns becomes
  // 000000042.
  const auto nanos = (now - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:09}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, nanos);
}

leaseRegistry::leaseRegistry(transferQueue& queue, Clock now, RandomSource random)
    : queue(queue), now(std::move(now)), random(std::move(random)) {}

base::Result<leaseView> leaseRegistry::request(const leaseRequest& batch) {
  std::lock_guard lock(mu);
  expireLocked();
  // Cancelled leases that have not yet been forgotten count towards the limit too, as do granted
  // ones.
  if (leases.size() >= kMaxLeases) return base::fail(errTooManyLeases());
  const base::Time at = now();
  std::string id = newLeaseID(random, at);
  batchLease lease{
      .id = id,
      .waiter = queue.enqueue(),
      .label = batch.label,
      .operation = batch.operation,
      .files = batch.files,
      .totalBytes = batch.totalBytes,
      .batchID = batch.batchId,
      .createdAt = at,
      .renewedAt = at,
  };
  auto [stored, inserted] = leases.try_emplace(std::move(id), std::move(lease));
  if (!inserted) {
    // Only a failing random source within one nanosecond could repeat an id; never let the new
    // request take over the older lease's slot.
    queue.withdraw(*lease.waiter);
    // try_emplace leaves its arguments unmoved when the key exists, so lease.waiter is still valid
    // above and the new waiter does not stay behind in the queue.
    return base::fail("could not make a unique web transfer slot id");
  }
  return viewLocked(stored->second);
}

std::optional<leaseView> leaseRegistry::renew(std::string_view id) {
  std::lock_guard lock(mu);
  expireLocked();
  const auto found = leases.find(std::string(id));
  if (found == leases.end()) return std::nullopt;
  // The view is taken before the erase below, which destroys the lease it is read from.
  leaseView view = viewLocked(found->second);
  if (found->second.cancelled) {
    leases.erase(found);
  } else {
    found->second.renewedAt = now();
  }
  return view;
}

void leaseRegistry::release(std::string_view id) {
  std::lock_guard lock(mu);
  const auto found = leases.find(std::string(id));
  if (found == leases.end()) return;
  // Must come before the erase, since the lease holds the waiter that is being withdrawn.
  queue.withdraw(*found->second.waiter);
  leases.erase(found);
}

bool leaseRegistry::cancel(std::string_view id) {
  std::lock_guard lock(mu);
  const auto found = leases.find(std::string(id));
  if (found == leases.end()) return false;
  cancelLocked(found->second);
  return true;
}

bool leaseRegistry::cancelBatch(std::string_view batchID) {
  // Leases requested without a batch id store an empty one, so an empty argument would otherwise
  // cancel all of those together.
  if (batchID.empty()) return false;
  std::lock_guard lock(mu);
  bool any = false;
  for (auto& [id, lease] : leases) {
    if (lease.batchID != batchID) continue;
    any = true;
    // Skipping leases cancelled earlier keeps their renewedAt, so repeated batch cancels do not
    // prolong them; they still count as found.
    if (!lease.cancelled) cancelLocked(lease);
  }
  return any;
}

void leaseRegistry::cancelLocked(batchLease& lease) {
  queue.withdraw(*lease.waiter);
  lease.cancelled = true;
  // Restarts the time-to-live, giving the page a full 30 seconds to fetch the "cancelled" answer
  // however old its last renewal was.
  lease.renewedAt = now();
}

int leaseRegistry::expire() {
  std::lock_guard lock(mu);
  return expireLocked();
}

int leaseRegistry::expireLocked() {
  const base::Time cutoff = now() - kLeaseTTL;
  return static_cast<int>(std::erase_if(leases, [&](const auto& entry) {
    const batchLease& lease = entry.second;
    // The bound is inclusive: a lease renewed at 0 s is kept at 30 s, where the cutoff is 0 s, and
    // dropped at 30.001 s.
    if (lease.renewedAt >= cutoff) return false;
    queue.withdraw(*lease.waiter);
    return true;
  }));
}

leaseView leaseRegistry::viewLocked(const batchLease& lease) const {
  leaseView view{.leaseId = lease.id};
  // Tested first because a cancelled lease's waiter has already left the queue and has no standing
  // to ask for.
  if (lease.cancelled) {
    view.state = "cancelled";
  } else if (queue.isGranted(*lease.waiter)) {
    view.state = "granted";
  } else {
    view.state = "queued";
    view.position = queue.position(*lease.waiter);
  }
  return view;
}

// Does not expire anything itself, so a lapsed lease stays listed until a request, a renewal or
// expire() drops it.
std::vector<QueuedLease> leaseRegistry::queuedLeases() const {
  std::lock_guard lock(mu);
  // Waiting leases by their waiter, then the queue's own order: one pass over each.
  std::unordered_map<const queueWaiter*, const batchLease*> waiting;
  for (const auto& [id, lease] : leases) {
    if (!lease.cancelled) waiting.emplace(lease.waiter.get(), &lease);
  }
  std::vector<QueuedLease> rows;
  queue.visitWaiting([&](const queueWaiter& waiter, int position) {
    const auto found = waiting.find(&waiter);
    if (found == waiting.end()) return;  // a transfer's attempt, not a lease
    const batchLease& lease = *found->second;
    // Positions come from the queue and count waiters that are not leases, so the rows can have
    // gaps, such as 2 and 3 with no 1.
    rows.push_back({
        .id = lease.id,
        .label = lease.label,
        .operation = lease.operation,
        .files = lease.files,
        .totalBytes = lease.totalBytes,
        .createdAt = lease.createdAt,
        .position = position,
    });
  });
  return rows;
}

}  // namespace connectbridge
