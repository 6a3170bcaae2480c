// Malformed and hostile traffic against the running application: every case gets the server's
// answer or a closed connection, and the application goes on serving others.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "tests/support/app.h"
#include "tests/support/http.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::HttpConnection;

constexpr const char* kPortal = "https://portal.example.com";

int threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

class BadInputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<testsupport::RunningApp>();
    port_ = app_->port();
  }

  void TearDown() override { EXPECT_EQ(app_->stop(), 0) << app_->process().errors(); }

  void expectStillServing() {
    auto answer = testsupport::httpRequest(port_, "GET", "/v1/health", {{"Origin", kPortal}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }

  std::unique_ptr<testsupport::RunningApp> app_;
  int port_ = 0;
};

TEST_F(BadInputE2E, MalformedRequestsGetTheServersAnswer) {
  const struct {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"garbage request line", "HELLO THERE\r\n\r\n", 400},
      {"bad version", "GET /v1/health HTTP/9.9\r\n\r\n", 400},
      {"header of over 1 MiB", "GET /v1/health HTTP/1.1\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431},
      {"one field of 1 MiB within the header limit",
       "GET /v1/health HTTP/1.1\r\nX-Big: " + std::string(1000 * 1024, 'a') + "\r\n\r\n", 431},
      {"a field of 100 KiB", "GET /v1/health HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      {"bad content length", "POST /v1/window/show HTTP/1.1\r\nContent-Length: nope\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpConnection connection(port_);
    connection.send(c.bytes);
    auto answer = connection.read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_TRUE(connection.closedByServer()) << c.name;
  }
  std::string manyHeaders = "GET /v1/health HTTP/1.1\r\nOrigin: https://portal.example.com\r\n";
  for (int i = 0; i < 10000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  HttpConnection crowded(port_);
  crowded.send(manyHeaders + "\r\n");
  auto answer = crowded.read();  // within the header size limit, so it is served
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  expectStillServing();
}

TEST_F(BadInputE2E, BodiesTheHandlerDoesNotWantNeverBlockTheConnection) {
  // A small unread body is drained and the connection stays usable.
  HttpConnection small(port_);
  small.send(testsupport::requestText("POST", "/v1/window/show", {{"Origin", kPortal}}, std::string(1000, 'x')));
  auto first = small.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 204);
  small.send(testsupport::requestText("GET", "/v1/health", {{"Origin", kPortal}}));
  auto second = small.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);

  // A large one is not read: the answer still arrives, then the connection closes.
  HttpConnection large(port_);
  large.send("POST /v1/window/show HTTP/1.1\r\nOrigin: https://portal.example.com\r\nContent-Length: 1000000000\r\n\r\n");
  large.send(std::string(64 * 1024, 'x'));
  auto answer = large.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  EXPECT_TRUE(large.closedByServer());

  // A client that goes away in the middle of a body.
  {
    HttpConnection gone(port_);
    gone.send("PUT /v1/preferences HTTP/1.1\r\nOrigin: https://portal.example.com\r\nContent-Length: 5000\r\n\r\nabc");
  }
  // A chunked body that never ends.
  HttpConnection endless(port_);
  endless.send("POST /v1/window/show HTTP/1.1\r\nOrigin: https://portal.example.com\r\nTransfer-Encoding: chunked\r\n\r\n"
               "10\r\n0123456789abcdef\r\n");
  auto chunked = endless.read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 204);
  expectStillServing();
}

TEST_F(BadInputE2E, AConnectionFloodNeitherStopsServiceNorGrowsThreadsWithoutBound) {
  const int before = threadCount(app_->process().pid());
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<HttpConnection>(port_));
  std::this_thread::sleep_for(500ms);
  expectStillServing();
  const int during = threadCount(app_->process().pid());
  EXPECT_LE(during, before + 520) << "threads: " << before << " -> " << during;
  idle.clear();
  // The idle connections' threads end once their clients go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threadCount(app_->process().pid()) > before + 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(threadCount(app_->process().pid()), before + 5);
  expectStillServing();
}

}  // namespace
