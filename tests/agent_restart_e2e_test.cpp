// The storage agent killed without warning in the middle of a transfer and started again on the
// same address and data folder: a download is retried by the run loop to a byte-exact end, and a
// page-fed upload picks up from the chunks the agent had already stored. And an agent that is
// gone for good does not hold up quitting.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "agent/internal/base/json.h"
#include "agent/internal/transfer/manifest.h"
#include "agent/internal/transfer/memory_stream.h"
#include "tests/support/app.h"
#include "tests/support/files.h"
#include "tests/support/http.h"
#include "tests/support/storage_agent.h"

namespace {

using testsupport::bytesOf;

using namespace std::chrono_literals;
using testsupport::HttpAnswer;

constexpr std::int64_t kChunkSize = 1 << 20;

// One transfer as its page drives it.
class Page {
 public:
  Page(int port, const std::string& payload)
      : port_(port),
        id_(boost::json::parse(payload).at("transferId").as_string().c_str()),
        token_(boost::json::parse(payload).at("token").as_string().c_str()),
        payload_(payload) {
    bootstrap();
  }
  void bootstrap() const { EXPECT_EQ(send("POST", "/session", payload_, false).status, 204); }
  HttpAnswer send(const std::string& method, const std::string& tail, const std::string& body = "",
                  bool withToken = true) const {
    auto answer = testsupport::transferRequest(port_, id_, withToken ? token_ : "", method, tail, body);
    EXPECT_TRUE(answer) << method << " " << tail;
    return answer ? *answer : HttpAnswer{};
  }
  boost::json::object status() const {
    const auto answer = send("GET", "/status");
    return answer.status == 200 ? boost::json::parse(answer.body).as_object() : boost::json::object{};
  }

 private:
  int port_;
  std::string id_, token_, payload_;
};

bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST(AgentRestartE2E, ADownloadIsRetriedToAByteExactEnd) {
  testsupport::StorageAgent agent;
  testsupport::RunningApp app;
  const std::string bytes = bytesOf(24 * kChunkSize, 1);
  std::filesystem::create_directories(agent.data() + "/docs");
  std::ofstream(agent.data() + "/docs/big.bin", std::ios::binary) << bytes;
  // Slow enough (64 Mbps) that the agent dies mid-file; retries after the shortest interval.
  const std::string downloads = app.home() + "/Downloads";
  const auto settings = testsupport::httpRequest(
      app.port(), "PUT", "/v1/preferences",
      {{"Origin", testsupport::kPortalOrigin}, {"Content-Type", "application/json"}},
      R"({"downloadDirectory":")" + downloads +
          R"(","askEveryTime":false,"downloadLimitEnabled":true,"downloadLimitMbps":64,)"
          R"("retryEnabled":true,"retryAttempts":3,"retryIntervalSeconds":5})");
  ASSERT_TRUE(settings && settings->status == 200) << (settings ? settings->body : "");

  const Page page(app.port(), agent.assign("d-1", "download", "docs/big.bin", kChunkSize));
  ASSERT_EQ(page.send("POST", "/start").status, 202);
  ASSERT_TRUE(waitFor([&] {
    const auto status = page.status();
    return status.contains("transferredBytes") && status.at("transferredBytes").as_int64() >= 4 * kChunkSize;
  }));
  agent.killAndRestart();

  ASSERT_TRUE(waitFor([&] { return page.status().at("state") != "transferring"; }));
  ASSERT_TRUE(waitFor([&] {
    const auto state = page.status().at("state");
    return state == "completed" || state == "failed" || state == "cancelled";
  }));
  const auto status = page.status();
  EXPECT_EQ(status.at("state"), "completed") << boost::json::serialize(status);
  EXPECT_EQ(status.at("attempt"), 2);
  EXPECT_TRUE(testsupport::readWhole(downloads + "/big.bin") == bytes) << "the downloaded file differs";
  EXPECT_FALSE(std::filesystem::exists(downloads + "/big.bin.tamlopart"));
}

TEST(AgentRestartE2E, APageFedUploadResumesFromTheChunksTheAgentStored) {
  testsupport::StorageAgent agent;
  testsupport::RunningApp app;
  const std::string bytes = bytesOf(8 * kChunkSize + 99, 2);
  transfer::MemoryReader reader(bytes);
  const auto manifest = transfer::BuildManifestFrom(base::Context::background(), "docs/up.bin", reader,
                                                    static_cast<std::int64_t>(bytes.size()), kChunkSize, std::nullopt)
                            .value();
  const std::string manifestText = base::json::encode(manifest).value();
  const auto chunk = [&](std::size_t i) { return bytes.substr(i * kChunkSize, kChunkSize); };
  const Page page(app.port(), agent.assign("u-1", "upload", "docs/up.bin", kChunkSize));

  ASSERT_EQ(page.send("PUT", "/manifest", manifestText).status, 200);
  for (std::size_t i : {0, 1, 2, 5}) ASSERT_EQ(page.send("PUT", "/chunks/" + std::to_string(i), chunk(i)).status, 204);
  agent.killAndRestart();

  // The stream the agent took down with it fails the next chunk, and the upload with it.
  EXPECT_EQ(page.send("PUT", "/chunks/3", chunk(3)).status, 502);
  // The page starts over: a new bootstrap and manifest; the agent names only what it lacks.
  page.bootstrap();
  const auto again = page.send("PUT", "/manifest", manifestText);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(boost::json::parse(again.body).at("missingIndexes"), boost::json::parse("[3,4,6,7,8]"));
  EXPECT_EQ(page.status().at("transferredBytes"), 4 * kChunkSize);
  for (std::size_t i : {3, 4, 6, 7, 8}) ASSERT_EQ(page.send("PUT", "/chunks/" + std::to_string(i), chunk(i)).status, 204);
  ASSERT_EQ(page.send("POST", "/complete").status, 204);
  EXPECT_TRUE(agent.stored("docs/up.bin") == bytes) << "the stored file differs";
}

// Quitting while a page's manifest waits for a dial to an agent that is gone: the wait ends with
// the application, which stops in order and in time.
TEST(AgentRestartE2E, QuittingWhileADialWaitsForAGoneAgentEndsInOrder) {
  testsupport::RunningApp app;
  std::string payload;
  {
    testsupport::StorageAgent agent;
    payload = agent.assign("u-1", "upload", "docs/up.bin", kChunkSize);
  }  // nothing answers at the agent's address from here on
  const std::string bytes = bytesOf(kChunkSize, 3);
  transfer::MemoryReader reader(bytes);
  const auto manifest = transfer::BuildManifestFrom(base::Context::background(), "docs/up.bin", reader,
                                                    static_cast<std::int64_t>(bytes.size()), kChunkSize, std::nullopt)
                            .value();
  const Page page(app.port(), payload);
  std::thread waiting([&] {
    // Its answer, if any comes, is not the point: the application's end is.
    const std::string token(boost::json::parse(payload).at("token").as_string().c_str());
    (void)testsupport::transferRequest(app.port(), "u-1", token, "PUT", "/manifest",
                                       base::json::encode(manifest).value());
  });
  std::this_thread::sleep_for(1500ms);  // the dial is retrying by now
  const auto started = std::chrono::steady_clock::now();
  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(20s), 0) << app.process().errors();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  waiting.join();
}

}  // namespace
