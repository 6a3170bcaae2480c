/*
 * Tests the lease registry against a real transfer queue, with a clock that moves when a test
 * advances it and a random source that counts upwards, so expiry and ids are exact. Most checks
 * read a lease through a helper that renews it, and that side effect is part of the timelines: it
 * keeps a lease alive, and it uses up a cancelled lease's last answer. Separate tests pin the JSON
 * form of the records and both ways of making an id.
 */
#include "agent/internal/connectbridge/leases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace connectbridge {
namespace {

using namespace std::chrono_literals;

// A registry on a queue of `slots` slots, with a clock the test moves and ids "lease-1", ...
class Leases : public ::testing::Test {
 protected:
  void SetUp() override { queue.configure(true, 2); }

  leaseView mustRequest(std::string label = "batch", std::string batchID = "") {
    auto view = registry.request({.label = std::move(label), .batchId = std::move(batchID)});
    EXPECT_TRUE(view.has_value());
    return view.value_or(leaseView{});
  }
  // Gives "granted", "queued/1", "cancelled" or "gone"; the position is left out when it is 0.
  // Calling it is a renewal, so it resets the lease's age and makes the registry forget a
  // cancelled lease.
  std::string stateOf(const std::string& id) {
    auto view = registry.renew(id);
    return view ? view->state + (view->position ? "/" + std::to_string(view->position) : "") : "gone";
  }

  transferQueue queue;
  // A fixed moment 54 years of 365 days after the epoch, so results do not depend on the real
  // clock.
  base::Time now{std::chrono::hours(24 * 365 * 54)};
  int counter = 0;
  // Declared after the queue, clock and counter it refers to, so it is built after them and
  // destroyed before them.
  leaseRegistry registry{queue, [this] { return now; },
                         [this](std::span<std::uint8_t> out) -> base::Status {
                           std::ranges::fill(out, std::uint8_t{0});
                           const unsigned n = static_cast<unsigned>(++counter);
                           // Writes the counter big-endian into the last four of the sixteen
                           // bytes: 1 gives 31 zeros and a 1, and 258 would end in 0102.
                           for (int i = 0; i < 4; ++i) out[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
                           return {};
                         }};
};

TEST_F(Leases, LeasesWaitForSlotsAndReleaseHandsThemOn) {
  const leaseView a = mustRequest();
  const leaseView b = mustRequest();
  const leaseView c = mustRequest();
  EXPECT_EQ(a.state, "granted");
  EXPECT_EQ(b.state, "granted");
  EXPECT_EQ(c.state, "queued");
  EXPECT_EQ(c.position, 1);
  EXPECT_EQ(a.leaseId, "00000000000000000000000000000001");

  registry.release(a.leaseId);
  registry.release(a.leaseId);  // twice, and unknown ids, change nothing
  registry.release("no-such-lease");
  EXPECT_EQ(stateOf(a.leaseId), "gone");
  EXPECT_EQ(stateOf(c.leaseId), "granted");
  auto d = mustRequest();
  // Releasing a passed its slot to c, so d is first in line rather than granted.
  EXPECT_EQ(d.position, 1) << "both slots are held by b and c";
}

TEST_F(Leases, UnrenewedLeasesExpireAfterTheTimeToLiveAndFreeTheirSlot) {
  queue.configure(true, 1);
  const leaseView a = mustRequest();
  const leaseView b = mustRequest();
  now += 20s;
  // At 20 s this resets b's age, while a still dates from 0 s.
  EXPECT_EQ(stateOf(b.leaseId), "queued/1");  // renews b only
  now += 10s;
  EXPECT_EQ(registry.expire(), 0) << "exactly one time-to-live old is not yet expired";
  // Now a is 30.001 s old and b 10.001 s, so one lease is dropped and its slot goes to b.
  now += 1ms;
  EXPECT_EQ(registry.expire(), 1);
  EXPECT_EQ(stateOf(a.leaseId), "gone");
  EXPECT_EQ(stateOf(b.leaseId), "granted");
  // The last look at b renewed it, so 31 s later it has lapsed with no call to expire() in
  // between.
  now += 31s;
  EXPECT_EQ(stateOf(b.leaseId), "gone") << "a renewal also drops expired leases first";
  EXPECT_EQ(mustRequest().state, "granted");
}

TEST_F(Leases, CancelledLeaseAnswersCancelledOnceThenIsGone) {
  queue.configure(true, 1);
  const leaseView a = mustRequest();
  const leaseView b = mustRequest();
  const leaseView c = mustRequest();
  EXPECT_TRUE(registry.cancel(b.leaseId));
  EXPECT_TRUE(registry.cancel(b.leaseId)) << "cancelling again still finds it";
  EXPECT_FALSE(registry.cancel("unknown"));
  // With a in the only slot and b withdrawn, c moves from second to first in line.
  EXPECT_EQ(stateOf(c.leaseId), "queued/1") << "the cancelled lease left the line";
  EXPECT_EQ(stateOf(b.leaseId), "cancelled");
  EXPECT_EQ(stateOf(b.leaseId), "gone");

  // A cancelled granted lease frees its slot at once and stays one time-to-live if not renewed.
  EXPECT_TRUE(registry.cancel(a.leaseId));
  EXPECT_EQ(stateOf(c.leaseId), "granted");
  now += 20s;
  // Renews c at 20 s. Without this, c would lapse together with a below and expire() would return
  // 2.
  EXPECT_EQ(stateOf(c.leaseId), "granted");
  now += 10s + 1ms;
  EXPECT_EQ(registry.expire(), 1);
  EXPECT_EQ(stateOf(a.leaseId), "gone");
}

TEST_F(Leases, CancelBatchCancelsEveryLeaseOfThatBatch) {
  const leaseView a = mustRequest("one", "batch-1");
  const leaseView b = mustRequest("two", "batch-1");
  const leaseView other = mustRequest("three", "batch-2");
  // Has an empty batch id, so it would be cancelled by the empty argument below if that matched
  // anything.
  const leaseView loose = mustRequest("four");
  EXPECT_TRUE(registry.cancel(a.leaseId));
  EXPECT_TRUE(registry.cancelBatch("batch-1"));
  EXPECT_FALSE(registry.cancelBatch(""));
  EXPECT_FALSE(registry.cancelBatch("batch-3"));
  EXPECT_EQ(stateOf(a.leaseId), "cancelled");
  EXPECT_EQ(stateOf(b.leaseId), "cancelled");
  // It was queued behind a and b, and their cancellation freed both slots for it and the loose
  // lease.
  EXPECT_EQ(stateOf(other.leaseId), "granted");
  EXPECT_EQ(stateOf(loose.leaseId), "granted");
  EXPECT_TRUE(registry.cancelBatch("batch-2"));
  EXPECT_TRUE(registry.cancelBatch("batch-2")) << "a batch with only cancelled leases still exists";
}

TEST_F(Leases, AtMostAThousandLeasesCountingAfterExpiry) {
  // Two of these are granted and 998 wait; the limit counts them together.
  for (std::size_t i = 0; i < kMaxLeases; ++i) mustRequest();
  auto refused = registry.request({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Quorin Rededez has too many waiting web transfers");
  EXPECT_TRUE(isTooManyLeases(refused.error()));
  now += 31s;
  // The request drops the thousand lapsed leases before it checks the limit, so no separate
  // expire() is needed.
  EXPECT_TRUE(registry.request({}).has_value());
}

// Has the fields queuedSummaries assigns, so the template can be tested without the real transfer
// list's row type.
struct ListRow {
  std::string transferId;
  std::string operation;
  std::string state;
  std::string fileName;
  std::int64_t totalBytes = 0;
  std::int64_t filesTotal = 0;
  std::int64_t queuePosition = 0;
  std::int64_t startedAtMs = 0;
  bool webBatch = false;
};

TEST_F(Leases, QueuedSummariesListWaitingBatchesInQueueOrder) {
  queue.configure(true, 1);
  mustRequest("running");
  // Takes position 1 in line, which is why the leases below are listed at 2 and 3.
  auto attempt = queue.enqueue();  // a transfer's attempt waits between the leases
  const leaseView upload = registry.request({.label = "photos", .files = 3, .totalBytes = 300}).value();
  now += 1s;
  const leaseView download = registry.request({.label = "films", .operation = "download", .files = 1}).value();
  const leaseView cancelled = mustRequest("cancelled");
  registry.cancel(cancelled.leaseId);

  const auto rows = registry.queuedSummaries<ListRow>();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].transferId, "lease:" + upload.leaseId);
  // The request named no operation, and an empty one is listed as an upload.
  EXPECT_EQ(rows[0].operation, "upload");
  EXPECT_EQ(rows[0].state, "queued");
  EXPECT_EQ(rows[0].fileName, "photos");
  EXPECT_EQ(rows[0].totalBytes, 300);
  EXPECT_EQ(rows[0].filesTotal, 3);
  EXPECT_EQ(rows[0].queuePosition, 2);
  // The upload was requested one second before the clock's present reading, and the row reports
  // that creation time.
  EXPECT_EQ(rows[0].startedAtMs, base::unixMillis(now) - 1000);
  EXPECT_TRUE(rows[0].webBatch);
  EXPECT_EQ(rows[1].transferId, "lease:" + download.leaseId);
  EXPECT_EQ(rows[1].operation, "download");
  EXPECT_EQ(rows[1].queuePosition, 3);

  queue.withdraw(*attempt);
  // With two slots the running lease and the photos one are granted, which leaves films as the
  // single waiting row.
  queue.configure(true, 2);
  EXPECT_EQ(registry.queuedSummaries<ListRow>().size(), 1u) << "granted batches leave the list";
}

TEST(LeaseJSON, ViewAndRequestKeepTheirWireForm) {
  leaseView view{.leaseId = "abc", .state = "queued", .position = 2};
  EXPECT_EQ(base::json::encode(view).value(),
            R"({"leaseId":"abc","state":"queued","position":2,"renewIntervalMs":10000,"pollIntervalMs":2000,)"
            R"("expiresAfterMs":30000})");
  // Checks that a key matches in another letter case, that an unknown key is ignored and that a
  // byte total beyond 32 bits survives.
  auto request = base::json::decode<leaseRequest>(
      R"({"LABEL":"x","operation":"download","files":3,"totalBytes":5000000000,"batchId":"b","extra":1})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->label, "x");
  EXPECT_EQ(request->operation, "download");
  EXPECT_EQ(request->files, 3);
  EXPECT_EQ(request->totalBytes, 5'000'000'000);
  EXPECT_EQ(request->batchId, "b");
  EXPECT_TRUE(base::json::decode<leaseRequest>("{}").has_value());
  EXPECT_FALSE(base::json::decode<leaseRequest>(R"({"files":"three"})").has_value());
  EXPECT_FALSE(base::json::decode<leaseRequest>("[]").has_value());
}

TEST(LeaseID, HexOfSixteenRandomBytes) {
  const std::regex hex("[0-9a-f]{32}");
  const std::string first = newLeaseID();
  EXPECT_TRUE(std::regex_match(first, hex)) << first;
  EXPECT_NE(first, newLeaseID());
  const RandomSource counting = [](std::span<std::uint8_t> out) -> base::Status {
    // Multiples of 17 are bytes with two equal hex digits, from 00 up to 15 * 17 = 255, or ff, so
    // a swapped or missing digit would show.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 17);
    return {};
  };
  EXPECT_EQ(newLeaseID(counting), "00112233445566778899aabbccddeeff");
}

TEST(LeaseID, LocalTimeWhenTheRandomSourceFails) {
  const char* oldTZ = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards oldTZ serves just
  // to tell whether TZ was set.
  const std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not read TZ by itself, so the change has to be applied here, and again after
  // TZ is restored.
  tzset();
  const RandomSource broken = [](std::span<std::uint8_t>) -> base::Status { return base::fail("no entropy"); };
  const base::Time at = base::parseRFC3339("2024-03-01T02:03:05.000000042Z").value();
  // Fourteen digits of date and time, then nine of nanoseconds: 23 characters, against 32 for a
  // random id.
  EXPECT_EQ(newLeaseID(broken, at), "20240301020305000000042");
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace connectbridge
