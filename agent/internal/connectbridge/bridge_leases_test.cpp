// The lease routes through the bridge's handler, with the bridge's clock under the test's control:
// their answers and log lines, the preferences they read, and expiry by request and by the loop.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "agent/internal/connectbridge/bridge_test_support.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::errorBody;
using testing::MemoryPreferences;
using testing::TestBridge;

// Each test calls start first, which builds the bridge on preferences the fixture also holds, so a
// test can change the queue settings while the bridge runs. The helpers reduce an answer to an id
// and a short state text.
class LeaseRoutes : public ::testing::Test {
 protected:
  // A bridge whose queue has `limit` slots with queueing on.
  const TestBridge& start(std::int64_t limit) {
    preferences_->queueing(true, limit);
    Options options;
    options.preferences = preferences_;
    return bridge_.emplace(std::move(options));
  }

  // The lease's id and what the page is told: "granted", "queued/N", "cancelled" or the status.
  struct Lease {
    std::string id, state;
  };
  Lease request(std::string body = "{}") { return read(bridge_->serve("POST", "/v1/leases", std::move(body))); }
  std::string renew(const std::string& id) {
    return read(bridge_->serve("POST", "/v1/leases/" + id + "/renew")).state;
  }
  Answer release(const std::string& id) { return bridge_->serve("POST", "/v1/leases/" + id + "/release"); }

  static Lease read(const Answer& answer) {
    // Any status but 200 becomes the state text itself, such as "404", with an empty id, so a
    // refusal compares like a state.
    if (answer.status != 200) return {"", std::to_string(answer.status)};
    const auto view = base::json::decode<leaseView>(answer.body);
    EXPECT_TRUE(view) << answer.body;
    if (!view) return {};
    // Encoding the decoded view again must give the same bytes plus the closing newline, which
    // catches an extra key or a changed order that decoding alone would let through.
    EXPECT_EQ(answer.body, base::json::encode(*view).value() + "\n") << "keys in their order, nothing more";
    EXPECT_EQ(view->renewIntervalMs, 10'000);
    EXPECT_EQ(view->pollIntervalMs, 2'000);
    EXPECT_EQ(view->expiresAfterMs, 30'000);
    // Position 0 means the batch is not in line and leaves the state bare, while a queued batch at
    // position 1 reads "queued/1".
    return {view->leaseId, view->position ? view->state + "/" + std::to_string(view->position) : view->state};
  }

  std::shared_ptr<MemoryPreferences> preferences_ = std::make_shared<MemoryPreferences>();
  std::optional<TestBridge> bridge_;
};

TEST_F(LeaseRoutes, AnswerWithTheViewAndLogEachBatch) {
  const auto& t = start(1);
  const Lease a =
      request(R"({"label":"Holiday photos","operation":"upload","files":3,"totalBytes":1234,"batchId":"b-1"})");
  EXPECT_EQ(a.state, "granted");
  EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{32}"))) << a.id;
  // The only slot is taken, so the second batch waits. Its empty body object also shows which
  // values the log gets for fields left out: an empty label and zeros.
  const Lease b = request();
  EXPECT_EQ(b.state, "queued/1");
  const std::string log = t.log->text();
  EXPECT_NE(log.find(R"("msg":"Quorin Rededez received a web transfer batch","lease":")" + a.id +
                     R"(","label":"Holiday photos","files":3,"bytes":1234,"state":"granted","position":0})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("lease":")" + b.id + R"(","label":"","files":0,"bytes":0,"state":"queued","position":1})"),
            std::string::npos)
      << log;

  const Answer released = release(a.id);
  EXPECT_EQ(released.status, 204);
  EXPECT_EQ(released.body, "");
  // Releasing the first lease frees the slot, and the waiting page learns of it from its next
  // renewal.
  EXPECT_EQ(renew(b.id), "granted");
  const Answer gone = t.serve("POST", "/v1/leases/" + a.id + "/renew");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, errorBody("Quorin Rededez has no such web transfer slot - it was released or expired",
                                 "lease_not_found"));
  // Unlike a renewal, releasing an unknown lease is no error.
  EXPECT_EQ(release("no-such-lease").status, 204);
}

TEST_F(LeaseRoutes, ARequestThatIsNotALeaseRequestTakesNoPlace) {
  const auto& t = start(1);
  // In turn: nothing, a cut-off object, an array, a text and a fraction where whole numbers
  // belong, two values in one body, and a label of 1,048,576 characters. The last is well-formed
  // JSON but is refused with the same answer, because of its size.
  const std::vector<std::string> bodies = {"", "{", "[1]", R"({"files":"three"})", R"({"totalBytes":1.5})", "{} {}",
                                           R"({"label":")" + std::string(1 << 20, 'x') + R"("})"};
  for (const std::string& body : bodies) {
    const Answer answer = t.serve("POST", "/v1/leases", body);
    EXPECT_EQ(answer.status, 400) << body.substr(0, 40);
    EXPECT_EQ(answer.body, errorBody("lease request is not valid JSON")) << body.substr(0, 40);
  }
  // With a single slot, "granted" here proves that none of the seven refused bodies took it.
  EXPECT_EQ(request(R"({"LABEL":"keys match without regard to case","extra":true})").state, "granted");
}

TEST_F(LeaseRoutes, EachRequestReadsTheQueueSettingsAgain) {
  start(1);
  EXPECT_EQ(request().state, "granted");
  const Lease waiting = request();
  EXPECT_EQ(waiting.state, "queued/1");

  preferences_->queueing(true, 3);
  EXPECT_EQ(renew(waiting.id), "queued/1") << "a renewal does not read the settings";
  // This request reads the new limit of 3. The first lease holds one slot, the waiting batch moves
  // into the second and this one gets the third, so the renewal below finds its batch granted.
  EXPECT_EQ(request().state, "granted");
  EXPECT_EQ(renew(waiting.id), "granted");

  // With queueing off the limit of 1 no longer holds anyone back: three leases are already granted
  // and two more follow at once.
  preferences_->queueing(false, 1);
  EXPECT_EQ(request().state, "granted");
  EXPECT_EQ(request().state, "granted");
}

TEST_F(LeaseRoutes, ALeaseNotRenewedForThirtySecondsGivesItsSlotToTheNextPass) {
  const auto& t = start(1);
  const Lease holder = request();
  const Lease next = request();
  t.clock->advance(30s);
  // This renewal also restarts the waiting lease's own thirty seconds. Without it, both leases
  // would be too old one millisecond later.
  EXPECT_EQ(renew(next.id), "queued/1") << "thirty seconds exactly is still in time";
  t.clock->advance(1ms);
  // The holder is now 30.001 seconds old and is dropped, while this lease was renewed 1 ms ago and
  // takes over its slot.
  EXPECT_EQ(renew(next.id), "granted") << "the renewal's own pass dropped the holder";
  EXPECT_EQ(renew(holder.id), "404");
}

TEST_F(LeaseRoutes, TheFiveSecondLoopDropsLeasesNobodyAsksAbout) {
  const auto& t = start(1);
  request();
  request();
  t.clock->advance(31s);
  // The count is 2 because a waiting lease expires just as a granted one does.
  const std::string line = R"("msg":"Quorin Rededez released web transfer slots that were no longer renewed","leases":2})";
  // The loop's next pass comes within five seconds.
  for (int i = 0; i < 200 && t.log->text().find(line) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(t.log->text().find(line), std::string::npos) << t.log->text();
  // Both places are free again, so a new batch is granted without waiting.
  EXPECT_EQ(request().state, "granted");
}

TEST_F(LeaseRoutes, AWaitingBatchCancelledFromTheWindowSaysSoOnceThenIsGone) {
  const auto& t = start(1);
  const Lease holder = request();
  const Lease waiting = request();
  const Lease behind = request();
  // The "lease:" prefix makes a batch's lease id usable as a transfer id.
  ASSERT_TRUE(t.bridge->CancelTransfer("lease:" + waiting.id));
  EXPECT_EQ(renew(behind.id), "queued/1") << "the cancelled batch left the line";
  // The first renewal after the cancel delivers the news and uses it up, so the second finds no
  // lease.
  EXPECT_EQ(renew(waiting.id), "cancelled");
  EXPECT_EQ(renew(waiting.id), "404");
  ASSERT_TRUE(t.bridge->CancelTransfer("lease:" + holder.id));
  EXPECT_EQ(renew(behind.id), "granted") << "a cancelled holder's slot passes on";
}

}  // namespace
}  // namespace connectbridge
