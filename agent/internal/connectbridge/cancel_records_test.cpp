/*
 * Checks that cancellation records refuse requests for two hours from when they were written, both
 * at the registry and through the bridge's HTTP routes. Each test builds its own bridge, writes
 * records with the tombstone calls and moves the bridge's clock by hand, so expiry is tested to
 * the nanosecond without waiting. The registry tests read the answer back with cancelledReason.
 * The request tests expect status 410 with the record's reason in the body, or the session's own
 * reason while a cancelled session still exists.
 */
#include <gtest/gtest.h>

#include "agent/internal/connectbridge/bridge_test_support.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using testing::errorBody;
using testing::TestBridge;

TEST(CancelRecords, CountForTwoHoursTransferFirstThenBatch) {
  TestBridge t;
  // The two records carry different reasons, so each answer shows which of them matched.
  t.bridge->transfers().tombstoneTransfer("t-1", "transfer reason");
  t.bridge->transfers().tombstoneBatch("b-1", "batch reason");
  t.bridge->transfers().tombstoneBatch("", "never recorded");

  const struct {
    std::string name, id, batch;
    std::optional<std::string> reason;
  } cases[] = {
      {"transfer wins over its batch", "t-1", "b-1", "transfer reason"},
      {"transfer alone", "t-1", "", "transfer reason"},
      {"batch of another member", "t-2", "b-1", "batch reason"},
      {"batch not asked", "t-2", "", std::nullopt},
      {"empty batch id records nothing", "t-2", "x", std::nullopt},
      {"unknown", "t-3", "b-3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(t.bridge->transfers().cancelledReason(c.id, c.batch), c.reason) << c.name;
  EXPECT_EQ(t.bridge->transfers().cancelledReason("t-2", ""), std::nullopt);

  // A record counts while now is before its end: at 2h - 1ns it still answers, at exactly 2h it no
  // longer does. The lookup compares the times itself, so expiry doesn't depend on
  // pruneCancelTombstones having run.
  t.clock->advance(2h - 1ns);
  EXPECT_EQ(t.bridge->transfers().cancelledReason("t-1", "b-1"), "transfer reason");
  t.clock->advance(1ns);
  EXPECT_EQ(t.bridge->transfers().cancelledReason("t-1", "b-1"), std::nullopt) << "over without pruning";
}

TEST(CancelRecords, RecordingAgainStartsAFreshTwoHours) {
  TestBridge t;
  t.bridge->transfers().tombstoneTransfer("t-1", "first");
  t.clock->advance(90min);
  // Recording again replaces both the reason and the end time. The new record ends at 90 + 120 =
  // 210 minutes, so it still counts at 180, where the first would have ended at 120.
  t.bridge->transfers().tombstoneTransfer("t-1", "second");
  t.clock->advance(90min);
  EXPECT_EQ(t.bridge->transfers().cancelledReason("t-1", ""), "second");
}

TEST(CancelRecords, PruningDropsOnlyRecordsWhoseTimeIsOver) {
  TestBridge t;
  const base::Time start = t.clock->now();
  t.bridge->transfers().tombstoneTransfer("old", "old");
  t.bridge->transfers().tombstoneBatch("old-batch", "old");
  t.clock->advance(1h);
  t.bridge->transfers().tombstoneTransfer("young", "young");
  t.bridge->transfers().tombstoneBatch("young-batch", "young");

  t.clock->advance(1h);  // the first two are over, exactly now
  // The old records end at start + 2h, which is now, so they go; the young ones last until start +
  // 3h.
  t.bridge->transfers().pruneCancelTombstones();

  // Turned back to when all four counted, only the pruned ones are missing.
  t.clock->set(start + 90min);
  EXPECT_EQ(t.bridge->transfers().cancelledReason("old", ""), std::nullopt);
  // No transfer "x" is recorded, so only the batch record can answer.
  EXPECT_EQ(t.bridge->transfers().cancelledReason("x", "old-batch"), std::nullopt);
  EXPECT_EQ(t.bridge->transfers().cancelledReason("young", ""), "young");
  EXPECT_EQ(t.bridge->transfers().cancelledReason("x", "young-batch"), "young");
}

TEST(CancelRecords, RefuseEveryRequestAboutTheTransferOrItsBatch) {
  TestBridge t;
  const auto now = t.clock->now();
  directTransferAccess member;
  member.transferId = "t-2";
  member.operation = "upload";
  member.token = member.agentId = member.agentDataPlaneAddress = member.agentTlsName = "x";
  member.certificatePem = member.privateKeyPem = member.agentCaCertificatePem = "x";
  member.expiresAt = now + 1h;
  member.batchId = "b-1";
  const std::string payload = base::json::encode(member).value();

  // An empty reason still makes a record: cancelledReason returns an empty string rather than
  // nullopt, and the answer shows the fallback text. Transfer t-2 has no record itself, so the
  // refusal rests on the batchId in the payload.
  t.bridge->transfers().tombstoneBatch("b-1", "");
  const auto refused = t.serve("POST", "/v1/transfers/t-2/session", payload);
  EXPECT_EQ(refused.status, 410);
  EXPECT_EQ(refused.body, errorBody("This transfer was cancelled.", "transfer_cancelled"));
  EXPECT_EQ(t.session("t-2"), nullptr);

  // No session was ever opened for t-3, so the record alone has to answer.
  t.bridge->transfers().tombstoneTransfer("t-3", "gone on the server");
  for (const auto& [method, tail] : std::vector<std::pair<std::string, std::string>>{{"GET", "/status"},
                                                                                     {"POST", "/cancel"},
                                                                                     {"PUT", "/manifest"},
                                                                                     {"PUT", "/chunks/0"},
                                                                                     {"POST", "/complete"}}) {
    const auto answer = t.call(method, "t-3", tail, "anything");
    EXPECT_EQ(answer.status, 410) << tail;
    EXPECT_EQ(answer.body, errorBody("gone on the server", "transfer_cancelled")) << tail;
  }
}

TEST(CancelRecords, ACancelledSessionAnswersWithItsOwnReasonFirst) {
  TestBridge t;
  directTransferAccess access;
  access.transferId = "t-1";
  access.operation = "upload";
  access.token = "tok";
  access.agentId = access.agentDataPlaneAddress = access.agentTlsName = "x";
  access.certificatePem = access.privateKeyPem = access.agentCaCertificatePem = "x";
  access.expiresAt = t.clock->now() + 1h;
  ASSERT_EQ(t.serve("POST", "/v1/transfers/t-1/session", base::json::encode(access).value()).status, 204);
  ASSERT_TRUE(t.bridge->CancelTransfer("t-1"));
  // A different text from the session's own, so the bodies below show which one was used.
  t.bridge->transfers().tombstoneTransfer("t-1", "another reason");

  const std::string own = errorBody("This transfer was cancelled in Quorin Rededez.", "transfer_cancelled");
  for (const auto& [method, tail] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/manifest"}, {"PUT", "/chunks/0"}, {"POST", "/complete"}}) {
    const auto answer = t.call(method, "t-1", tail, "tok", "{}");
    EXPECT_EQ(answer.status, 410) << tail;
    EXPECT_EQ(answer.body, own) << tail;
  }
  // The status of a cancelled session is still readable while it exists.
  EXPECT_EQ(t.call("GET", "t-1", "/status", "tok").status, 200);
}

}  // namespace
}  // namespace connectbridge
