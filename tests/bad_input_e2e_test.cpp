// Malformed and hostile traffic against the running application: every case gets the server's
// answer or a closed connection, and the application goes on serving others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/app.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/storage_agent.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::HttpConnection;

constexpr const char* kPortal = "https://portal.example.com";

// What the application may cost while clients misbehave: one thread per connection up to the
// server's cap of 512, a few for the rest of the application, and memory far below what 512
// connections could take if each kept what its client sent.
constexpr int kMaxConnections = 512;
constexpr int kOtherThreads = 32;
// Sanitizer builds keep shadow memory and quarantined blocks besides, about three times as much,
// and answer a pipelined backlog a few times slower before the socket buffers fill and stall.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMaxResidentKiB = 768 * 1024;
constexpr int kSlowBuildFactor = 4;
#else
constexpr long kMaxResidentKiB = 256 * 1024;
constexpr int kSlowBuildFactor = 1;
#endif
// The server's header and transfer time limits in these tests, to keep them short.
constexpr const char* kShortServerTimes = "http-header=1000,http-transfer=1000";

// A number from /proc/<pid>/status ("Threads:", "VmRSS:" in KiB), or -1.
long processStatus(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

int threadCount(pid_t pid) { return static_cast<int>(processStatus(pid, "Threads:")); }

// A client that sends request after request, from a thread of its own, and never reads an
// answer: once the socket buffers are full the server is stuck writing to it. It goes on pushing
// until the server ends the connection, so the server never sees it idle and can only stall out.
class StuckReader {
 public:
  StuckReader(int port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += request;
    // Back once the buffers have filled for the first time.
    std::promise<void> blocked;
    auto firstBlock = blocked.get_future();
    pusher_ = std::thread([this, burst = std::move(burst), blocked = std::move(blocked)]() mutable {
      bool told = false;
      while (!stop_) {
        const ssize_t n = ::send(fd_, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n > 0) continue;
        if (n < 0 && errno != EAGAIN) break;
        if (!told) {
          blocked.set_value();
          told = true;
        }
        pollfd writable{fd_, POLLOUT, 0};
        ::poll(&writable, 1, 100);
      }
      closed_ = !stop_;
      if (!told) blocked.set_value();
    });
    firstBlock.wait();
  }
  ~StuckReader() {
    stop_ = true;
    if (pusher_.joinable()) pusher_.join();
    ::close(fd_);
  }
  StuckReader(const StuckReader&) = delete;
  StuckReader& operator=(const StuckReader&) = delete;

  // True once the server has ended the connection.
  bool closedByServer(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return closed_;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread pusher_;
};

class BadInputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::map<std::string, std::string> environment = {{"TAMLO_CONNECT_TEST_TIMINGS", kShortServerTimes}};
    app_ = std::make_unique<testsupport::RunningApp>(std::vector<std::string>{}, environment);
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
      {"two content lengths", "PUT /v1/preferences HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400},
      {"length and chunked together",
       "PUT /v1/preferences HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      // A body whose end cannot be told must not let a request hide inside it.
      {"a transfer coding other than chunked",
       "POST /v1/window/show HTTP/1.1\r\nOrigin: https://portal.example.com\r\nTransfer-Encoding: gzip\r\n\r\n" +
           testsupport::requestText("GET", "/v1/health", {{"Origin", kPortal}}),
       400},
      {"chunked twice",
       "POST /v1/window/show HTTP/1.1\r\nOrigin: https://portal.example.com\r\n"
       "Transfer-Encoding: chunked, chunked\r\n\r\n" +
           testsupport::requestText("GET", "/v1/health", {{"Origin", kPortal}}),
       400},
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

TEST_F(BadInputE2E, AConnectionFloodNeitherStopsServiceNorGrowsWithoutBound) {
  const pid_t pid = app_->process().pid();
  const int before = threadCount(pid);
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<HttpConnection>(port_));
  std::this_thread::sleep_for(500ms);
  // Past the cap a newcomer takes an idle connection's place, so a page still gets through.
  expectStillServing();
  const int during = threadCount(pid);
  EXPECT_LE(during, before + kMaxConnections + kOtherThreads) << "threads: " << before << " -> " << during;
  EXPECT_LE(processStatus(pid, "VmRSS:"), kMaxResidentKiB);
  idle.clear();
  // The idle connections' threads end once their clients go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threadCount(pid) > before + 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(threadCount(pid), before + 5);
  expectStillServing();
}

// Clients that stop half-way hold a connection only until the server's time limits end it.
TEST_F(BadInputE2E, ClientsThatStallAreCutOffAndFreeTheirThreads) {
  const pid_t pid = app_->process().pid();
  ASSERT_EQ(testsupport::httpRequest(port_, "PUT", "/v1/preferences", {{"Origin", kPortal}}, "{}")->status, 200);
  const std::string preferences = app_->configDir() + "/preferences.json";
  const std::string saved = testsupport::readWhole(preferences);
  const int before = threadCount(pid);
  const std::string origin = std::string("Origin: ") + kPortal + "\r\n";
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"header that never ends", "GET /v1/health HTTP/1.1\r\n" + origin + "X-Slow: "},
      {"body shorter than its length",
       "PUT /v1/preferences HTTP/1.1\r\n" + origin + "Content-Length: 5000\r\n\r\n{\"theme\":"},
      {"chunked body that never ends",
       "PUT /v1/preferences HTTP/1.1\r\n" + origin + "Transfer-Encoding: chunked\r\n\r\n9\r\n{\"theme\":\r\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<HttpConnection>> stalled;
    for (int i = 0; i < 50; ++i) {
      stalled.push_back(std::make_unique<HttpConnection>(port_));
      ASSERT_TRUE(stalled.back()->send(c.bytes)) << c.name;
    }
    expectStillServing();
    for (auto& connection : stalled) {
      // A body that never came in full is answered 400 first; a header that never ended, not at all.
      while (auto answer = connection->read(false, 10s)) EXPECT_EQ(answer->status, 400) << c.name;
      EXPECT_TRUE(connection->closedByServer(10s)) << c.name;
    }
  }

  std::vector<std::unique_ptr<StuckReader>> stuck;
  const std::string health = testsupport::requestText("GET", "/v1/health", {{"Origin", kPortal}});
  for (int i = 0; i < 8; ++i) stuck.push_back(std::make_unique<StuckReader>(port_, health));
  expectStillServing();
  EXPECT_LE(processStatus(pid, "VmRSS:"), kMaxResidentKiB);
  // Each answers its backlog of pipelined requests until the buffers fill, then stalls out.
  for (auto& reader : stuck) {
    EXPECT_TRUE(reader->closedByServer(20s * kSlowBuildFactor)) << "a client that stopped reading";
  }

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (threadCount(pid) > before + 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(threadCount(pid), before + 5);
  EXPECT_EQ(testsupport::readWhole(preferences), saved);
  expectStillServing();
}

TEST_F(BadInputE2E, BytesBeyondABodysLengthAreReadAsTheNextRequest) {
  HttpConnection connection(port_);
  connection.send("PUT /v1/preferences HTTP/1.1\r\nOrigin: https://portal.example.com\r\nContent-Length: 2\r\n\r\n"
                  "{}{\"theme\":\"dark\"}\r\n\r\n");
  auto first = connection.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("\"theme\":\"system\""), std::string::npos) << first->body;
  auto rest = connection.read();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 400);
  EXPECT_TRUE(connection.closedByServer());
  EXPECT_EQ(testsupport::readWhole(app_->configDir() + "/preferences.json").find("dark"), std::string::npos);
}

}  // namespace
