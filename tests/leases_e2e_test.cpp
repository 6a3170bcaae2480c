// Web-transfer leases as a page uses them against the headless application: the transfer queue
// behind them, its settings changed over the preferences route, cancellation of a batch through a
// transfer of it, and the cap on the number of leases.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/app.h"
#include "tests/support/http.h"

namespace {

using testsupport::HttpAnswer;

// Sent by default with every request of the fixture. No lease request carries a token: the
// portal's origin is enough, and the id in the path names the lease.
const std::vector<std::pair<std::string, std::string>> kPageHeaders = {{"Origin", testsupport::kPortalOrigin},
                                                                       {"Content-Type", "application/json"}};

// GoogleTest builds a new fixture for each test, so each one starts its own application with no
// leases. Tests that depend on the limit set it through queueing() before they ask for a lease.
class LeasesE2E : public ::testing::Test {
 protected:
  HttpAnswer send(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = kPageHeaders) {
    auto answer = testsupport::httpRequest(app_.port(), method, target, headers, body);
    EXPECT_TRUE(answer) << method << " " << target;
    return answer ? *answer : HttpAnswer{};
  }

  // ASSERT_EQ returns from this helper only. If the change is refused the test is marked as failed
  // but goes on with the old settings.
  void queueing(bool enabled, int limit) {
    const auto answer =
        send("PUT", "/v1/preferences",
             boost::json::serialize(boost::json::object{{"queueingEnabled", enabled}, {"maxConcurrentTransfers", limit}}));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // A lease's id and what the page is told: "granted", "queued/N", "cancelled", or the status.
  struct Lease {
    std::string id, state;
  };
  // Folds an answer into one comparable string. State "queued" with position 2 becomes "queued/2";
  // position 0 adds nothing, so a held slot is just "granted". Any status but 200 gives an empty
  // id and the number as text, which is why tests can compare a renewal with "404".
  static Lease read(const HttpAnswer& answer) {
    if (answer.status != 200) return {"", std::to_string(answer.status)};
    const auto view = boost::json::parse(answer.body).as_object();
    const std::int64_t position = view.at("position").as_int64();
    std::string state(view.at("state").as_string());
    if (position != 0) state += "/" + std::to_string(position);
    return {std::string(view.at("leaseId").as_string()), state};
  }
  Lease request(const std::string& body = "{}") { return read(send("POST", "/v1/leases", body)); }
  // Renewing is also how a waiting page learns of its turn: the answer carries the lease's current
  // state, so the tests use it to look at the queue.
  std::string renew(const std::string& id) { return read(send("POST", "/v1/leases/" + id + "/renew")).state; }
  int release(const std::string& id) { return send("POST", "/v1/leases/" + id + "/release").status; }

  testsupport::RunningApp app_;
};

TEST_F(LeasesE2E, TwoSlotsGrantTwoAndReleasingOneGrantsTheThird) {
  queueing(true, 2);
  const Lease first = request(R"({"label":"Photos","operation":"upload","files":2,"totalBytes":10})");
  // Sent without request(), because the whole body is checked below. This lease takes the second
  // of the two slots.
  const auto answer = send("POST", "/v1/leases", "{}");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  // The id cannot be known beforehand, so it is taken from the answer itself; the rest must match
  // byte for byte. A lease lasts 30000 ms, three renew intervals of 10000 ms.
  EXPECT_EQ(answer.body, R"({"leaseId":")" + read(answer).id +
                             R"(","state":"granted","position":0,"renewIntervalMs":10000,"pollIntervalMs":2000,)"
                             R"("expiresAfterMs":30000})"
                             "\n");
  const Lease third = request();
  EXPECT_EQ(first.state, "granted");
  EXPECT_EQ(third.state, "queued/1");

  // Frees one of the two slots. The third lease moves up without a request of its own, and its
  // next renewal reports it.
  EXPECT_EQ(release(first.id), 204);
  EXPECT_EQ(renew(third.id), "granted");
  EXPECT_EQ(renew(first.id), "404");
  const auto gone = send("POST", "/v1/leases/" + first.id + "/renew");
  EXPECT_EQ(gone.body, R"({"code":"lease_not_found","error":"Quorin Rededez has no such web transfer slot - it was )"
                       R"(released or expired"})"
                       "\n");
  EXPECT_EQ(release(first.id), 204) << "releasing again is answered as usual";
}

TEST_F(LeasesE2E, TurningQueueingOffGrantsEveryWaitingBatch) {
  queueing(true, 1);
  const Lease holder = request();
  const Lease second = request();
  const Lease third = request();
  EXPECT_EQ(second.state, "queued/1");
  EXPECT_EQ(third.state, "queued/2");
  // The limit stays at 1, so the grants below come from the switch alone and not from more slots.
  queueing(false, 1);
  EXPECT_EQ(renew(second.id), "granted");
  EXPECT_EQ(renew(third.id), "granted");
  EXPECT_EQ(renew(holder.id), "granted");
}

TEST_F(LeasesE2E, LoweringTheLimitTakesNoSlotBackButGrantsNothingNewUntilOneIsLeft) {
  queueing(true, 3);
  std::vector<Lease> holders = {request(), request(), request()};
  for (const auto& holder : holders) EXPECT_EQ(holder.state, "granted");
  queueing(true, 1);
  const Lease waiting = request();
  EXPECT_EQ(waiting.state, "queued/1");
  for (const auto& holder : holders) EXPECT_EQ(renew(holder.id), "granted");

  // Three slots are held under a limit of 1. After this release two are held and after the next
  // one, so the waiting lease stays at "queued/1" both times; only the third release brings the
  // count below the limit.
  EXPECT_EQ(release(holders[0].id), 204);
  EXPECT_EQ(renew(waiting.id), "queued/1");
  EXPECT_EQ(release(holders[1].id), 204);
  EXPECT_EQ(renew(waiting.id), "queued/1") << "one slot, still held";
  EXPECT_EQ(release(holders[2].id), 204);
  EXPECT_EQ(renew(waiting.id), "granted");
}

TEST_F(LeasesE2E, CancellingATransferCancelsItsWaitingBatchOnce) {
  queueing(true, 1);
  // Holds the only slot under another batch id, so the next lease has to wait and the test can
  // tell a cancelled batch from an untouched one.
  const Lease holder = request(R"({"batchId":"other"})");
  const Lease waiting = request(R"({"label":"Reports","batchId":"b-1"})");
  ASSERT_EQ(waiting.state, "queued/1");

  // The batch's first member, bootstrapped while the rest of the batch still waits.
  const auto payload = [](const std::string& id) {
    // The shared batchId "b-1" is what ties these transfers to the waiting lease; nothing in the
    // payload names the lease.
    return boost::json::serialize(boost::json::object{
        {"transferId", id}, {"operation", "upload"}, {"path", "reports/q3.pdf"}, {"token", "token-" + id},
        {"expiresAt", "2099-01-01T00:00:00Z"}, {"agentId", "agent"}, {"agentDataPlaneAddress", "127.0.0.1:9"},
        {"agentTlsName", "agent.local"}, {"certificatePem", "pem"}, {"privateKeyPem", "pem"},
        {"agentCaCertificatePem", "pem"}, {"batchId", "b-1"}});
  };
  ASSERT_EQ(send("POST", "/v1/transfers/t-1/session", payload("t-1")).status, 204);
  auto withToken = kPageHeaders;
  withToken.emplace_back("Authorization", "Bearer token-t-1");
  ASSERT_EQ(send("POST", "/v1/transfers/t-1/cancel", "", withToken).status, 200);

  // The cancellation is reported to the page once. That renewal also ends the lease, so the next
  // one finds nothing.
  EXPECT_EQ(renew(waiting.id), "cancelled");
  EXPECT_EQ(renew(waiting.id), "404");
  EXPECT_EQ(renew(holder.id), "granted") << "another batch keeps its slot";
  // "t-2" was never bootstrapped or cancelled itself. It is refused because its batch was stopped,
  // which keeps later members from starting one by one.
  const auto member = send("POST", "/v1/transfers/t-2/session", payload("t-2"));
  EXPECT_EQ(member.status, 410) << "the batch is recorded as stopped";
  EXPECT_EQ(member.body, R"({"code":"transfer_cancelled","error":"This transfer was stopped in Quorin Rededez."})"
                         "\n");
}

TEST_F(LeasesE2E, AThousandLeasesAreTheMost) {
  // One connection carries all the lease requests. They must finish within the 30000 ms an
  // unrenewed lease lasts, or the first ones would expire and the last request would find room.
  testsupport::HttpConnection page(app_.port());
  const std::string lease = testsupport::requestText("POST", "/v1/leases", kPageHeaders, "{}");
  std::string firstID;
  // Granted and queued leases count alike, so only the status is checked. Requests 0 to 999 fill
  // the cap and the one after the loop is refused.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(page.send(lease));
    const auto answer = page.read();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << i << answer->body;
    if (i == 0) firstID = read(*answer).id;
  }
  ASSERT_TRUE(page.send(lease));
  const auto refused = page.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "{\"error\":\"Quorin Rededez has too many waiting web transfers\"}\n");

  EXPECT_EQ(release(firstID), 204);
  EXPECT_EQ(send("POST", "/v1/leases", "{}").status, 200) << "a released lease makes room";
}

TEST_F(LeasesE2E, RequestsThatAreNotLeaseRequestsAreRefused) {
  // The body is well-formed JSON, but "files" is text and not a number. A field of the wrong type
  // gets the same answer as text that does not parse.
  const auto answer = send("POST", "/v1/leases", R"({"files":"two"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "{\"error\":\"lease request is not valid JSON\"}\n");
  // These headers replace the default ones, so the portal's origin is not sent. The body is one
  // that is accepted elsewhere, which leaves the origin as the reason for the 403.
  const auto stranger = send("POST", "/v1/leases", "{}", {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(stranger.status, 403);
}

}  // namespace
