/*
 * Drives the server end to end over real loopback sockets: each Server test starts a
 * RunningServer, sends raw HTTP/1.1 bytes through a client connection and checks the answer and,
 * where it matters, whether the connection stays open. Handlers run on the server's connection
 * threads, so what they share with the test is atomic, a signal, or looked at only after the
 * answer has arrived. Whatever a handler captures by reference is declared before the
 * RunningServer, whose destructor stops the serving thread first. The splitHostPort and Listener
 * tests need no running server.
 */
#include "agent/internal/httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/internal/base/context.h"
#include "tests/support/http.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpConnection;
using testsupport::requestText;

// A server on a free loopback port, serving in a thread of its own.
class RunningServer {
 public:
  // Port "0" lets the system choose a free port, so tests don't collide. The chosen number is read
  // before the listener moves into the thread.
  explicit RunningServer(Handler handler, ServerOptions options = {}) : server_(std::move(handler), options) {
    auto listener = Listener::open("127.0.0.1", "0");
    EXPECT_TRUE(listener) << listener.error().message();
    port_ = listener->port();
    // serve blocks until shutdown, hence the thread; the lambda is mutable because it moves its
    // captured listener out again.
    thread_ = std::thread([this, listener = std::move(*listener)]() mutable { result_ = server_.serve(std::move(listener)); });
  }
  // Shutdown makes serve return, without which the join would wait forever. Its result is dropped,
  // since connections still open after the second are closed by the server's own destructor.
  ~RunningServer() {
    (void)server_.shutdown(std::chrono::steady_clock::now() + 1s);
    thread_.join();
  }
  int port() const { return port_; }
  Server& server() { return server_; }
  const base::Status& result() const { return result_; }

 private:
  Server server_;
  int port_ = 0;
  base::Status result_;
  std::thread thread_;
};

// Reads at most 16 bytes, the limit the size tests are built around. The method put before the
// body shows which request an answer belongs to; a failed read answers 413 when too large,
// otherwise 400 with the error text.
void echoBody(Request& request, Response& response) {
  auto body = request.readBody(16);
  if (!body) {
    response.writeHeader(body.error().is(base::Kind::BodyTooLarge) ? 413 : 400);
    response.write(body.error().message());
    return;
  }
  response.write(request.method() + " " + *body);
}

TEST(Server, KeepsConnectionsAliveAcrossRequests) {
  RunningServer running(echoBody);
  HttpConnection connection(running.port());
  // The empty body checks that a request of length zero also leaves the connection usable, as the
  // pipelined pair below goes over the same one.
  for (const std::string body : {"one", "two", ""}) {
    ASSERT_TRUE(connection.send(requestText("POST", "/", {}, body)));
    auto answer = connection.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "POST " + body);
    EXPECT_TRUE(answer->keepAlive);
  }
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(connection.send(requestText("PUT", "/", {}, "a") + requestText("PUT", "/", {}, "b")));
  EXPECT_EQ(connection.read()->body, "PUT a");
  EXPECT_EQ(connection.read()->body, "PUT b");
}

// Bodies read into one buffer, one request after another on a connection, come out whole, a
// chunked one too, and a body that fits the buffer's room is read into the same memory.
TEST(Server, ReadsBodiesIntoAReusedBuffer) {
  std::string buffer;
  std::vector<const char*> places;
  RunningServer running([&](Request& request, Response& response) {
    if (auto read = request.readBodyInto(buffer, 1 << 20); !read) {
      response.writeHeader(400);
      return;
    }
    places.push_back(buffer.data());
    // Both substr calls for the ends rely on at least three bytes: with fewer, size() - 3 would
    // wrap around and substr would throw. The big body answers "300006 abcxyz".
    response.write(std::to_string(buffer.size()) + " " + buffer.substr(0, 3) + buffer.substr(buffer.size() - 3));
  });
  HttpConnection connection(running.port());
  const std::string big = "abc" + std::string(300'000, 'x') + "xyz";
  const std::string small = "ABC" + std::string(1000, 'y') + "XYZ";
  // Shrinking to 1006 bytes and growing back to 300006 shows that the buffer keeps its room after
  // a small body.
  for (const std::string& body : {big, small, big}) {
    ASSERT_TRUE(connection.send(requestText("PUT", "/", {}, body)));
    auto answer = connection.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, std::to_string(body.size()) + " " + body.substr(0, 3) + body.substr(body.size() - 3));
  }
  ASSERT_TRUE(connection.send("PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"));
  EXPECT_EQ(connection.read()->body, "6 abcdef");
  // Only the three bodies with a declared length are compared by address; the chunked one counts
  // here but its place is left open.
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[1], places[0]);
  EXPECT_EQ(places[2], places[0]);
}

TEST(Server, EnforcesTheBodyLimitWhileReading) {
  RunningServer running(echoBody);
  // The limit is 16, so both refused bodies are one byte over. In the chunked one, size "10" is
  // hexadecimal for 16 bytes, which just fit, and the next chunk brings the 17th.
  const struct {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"declared too long", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'), 413},
      {"chunked past the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n", 413},
      {"chunked within the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    HttpConnection connection(running.port());
    ASSERT_TRUE(connection.send(c.bytes));
    auto answer = connection.read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    // A refused body also ends the connection, so what is left of it can't be read as the next
    // request.
    if (c.status == 413) {
      EXPECT_EQ(answer->body, "http: request body too large");
      EXPECT_TRUE(connection.closedByServer()) << c.name;
    }
  }
}

TEST(Server, RequestsWhoseBodyHasNoTellableEndAreRefused) {
  std::atomic<int> served = 0;
  RunningServer running([&](Request&, Response& response) {
    ++served;
    response.write("served");
  });
  // In none of these is a single "chunked" the final coding, so nothing marks where the body
  // stops.
  for (const std::string coding : {"gzip", "chunked, gzip", "chunked, chunked", "identity"}) {
    HttpConnection connection(running.port());
    // Were the body taken as empty, the request inside it would be served next.
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: " + coding + "\r\n\r\n";
    ASSERT_TRUE(connection.send(head + requestText("GET", "/")));
    auto answer = connection.read();
    ASSERT_TRUE(answer) << coding;
    EXPECT_EQ(answer->status, 400) << coding;
    EXPECT_TRUE(connection.closedByServer()) << coding;
  }
  // Zero means neither the POST nor the GET tucked in behind it reached the handler.
  EXPECT_EQ(served, 0);
}

TEST(Server, AnswersExpectContinueBeforeReadingTheBody) {
  RunningServer running(echoBody);
  HttpConnection connection(running.port());
  // The two body bytes are held back. echoBody's read has to bring out the interim answer first,
  // or client and server would wait for each other.
  ASSERT_TRUE(connection.send("PUT / HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = connection.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection.send("ok"));
  EXPECT_EQ(connection.read()->body, "PUT ok");
}

TEST(Server, AnUnreadBodyThatWaitsForContinueEndsTheConnection) {
  // This handler never asks for the body, so the client is never told to send it. The server can't
  // tell whether those two bytes will still come, so it can't reuse the connection.
  RunningServer running([](Request&, Response& response) { response.write("refused"); });
  HttpConnection connection(running.port());
  ASSERT_TRUE(connection.send("PUT / HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(answer->keepAlive);
  // The client never sends the body; no "100 Continue" comes after the answer, only the end.
  EXPECT_FALSE(connection.read(false, 1s));
  EXPECT_TRUE(connection.closedByServer());
}

TEST(Server, ShutdownWaitsForRequestsInProgressUpToTheDeadline) {
  base::Signal release;
  // Set once the handler runs. Shutdown must not start earlier, or it could find the busy
  // connection still idle and close it.
  std::atomic<bool> entered = false;
  RunningServer running([&](Request&, Response& response) {
    entered = true;
    release.wait();
    response.write("finished");
  });
  HttpConnection idle(running.port());
  HttpConnection busy(running.port());
  ASSERT_TRUE(busy.send(requestText("GET", "/")));
  while (!entered) std::this_thread::sleep_for(1ms);

  // The request in progress outlives a short deadline...
  auto early = running.server().shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(base::Kind::DeadlineExceeded));
  EXPECT_TRUE(idle.closedByServer());  // idle connections close at once

  // ...and finishes with its answer when allowed to, after which shutdown completes.
  std::thread finisher([&] {
    std::this_thread::sleep_for(50ms);
    release.close();
  });
  EXPECT_TRUE(running.server().shutdown(std::chrono::steady_clock::now() + 5s));
  finisher.join();
  auto answer = busy.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "finished");
  // The answer is written after shutdown began, so it announces the end of the connection.
  EXPECT_FALSE(answer->keepAlive);
}

TEST(Server, AtTheConnectionCapIdleConnectionsMakeRoom) {
  RunningServer running(echoBody, ServerOptions{.maxConnections = 4});
  std::vector<std::unique_ptr<HttpConnection>> idle;
  // The clients connect in turn, which makes the front one the longest open. All four must be
  // counted before the late one arrives, or it could find a free place and displace nobody.
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<HttpConnection>(running.port()));
  while (running.server().connectionCount() < 4) std::this_thread::sleep_for(1ms);

  HttpConnection late(running.port());
  ASSERT_TRUE(late.send(requestText("POST", "/", {}, "late")));
  auto answer = late.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "POST late");
  EXPECT_TRUE(idle.front()->closedByServer());  // the oldest idle connection made room
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polled, because the displaced connection may still be counted for a moment while its thread
  // ends.
  while (running.server().connectionCount() > 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(running.server().connectionCount(), 4u);
}

// Waits (bounded) until the server holds no connection; true when it got there.
bool drained(Server& server, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (server.connectionCount() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Limits short enough to run out quickly, far inside the 10 seconds drained allows.
// minTransferRate keeps its default, so 64 KiB moved still earn a second.
const ServerOptions kImpatient{.idleTimeout = 300ms, .headerTimeout = 300ms, .transferTimeout = 300ms};

TEST(Server, ClientsThatStallAreClosedAndFreeTheirThread) {
  RunningServer running(echoBody, kImpatient);
  // The first two stall before a request is complete, so there is nothing to answer. The last two
  // stall inside echoBody's read, which fails and answers 400.
  const struct {
    std::string name;
    std::string bytes;
    int status;  // the answer before the close, 0 for none
  } cases[] = {
      {"idle keep-alive connection", "", 0},
      {"header that never ends", "GET / HTTP/1.1\r\nX-Slow: 1\r\n", 0},
      {"body shorter than its length", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400},
      {"chunked body that never ends", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpConnection connection(running.port());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(connection.send(c.bytes));
    }
    if (c.status != 0) {
      auto answer = connection.read();
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->status, c.status) << c.name;
    }
    EXPECT_TRUE(connection.closedByServer(10s)) << c.name;
    // The client still holds its end open here, so the count falls by the server's doing alone.
    EXPECT_TRUE(drained(running.server())) << c.name;
  }
}

TEST(Server, AClientThatStopsReadingCannotHoldItsThread) {
  const std::string large(32 << 20, 'x');  // far more than the socket buffers take
  RunningServer running([&](Request&, Response& response) { response.write(large); }, kImpatient);
  // Bytes taken by the socket buffers earn time too: 1 MiB would put the deadline off by 16
  // seconds. The 300ms limit on a single wait is what ends this connection soon.
  HttpConnection stuck(running.port());
  ASSERT_TRUE(stuck.send(requestText("GET", "/")));
  EXPECT_TRUE(drained(running.server()));
  // A client that keeps reading gets everything under the same limits, since 32 MiB earn 512
  // seconds at 64 KiB each.
  EXPECT_EQ(testsupport::httpRequest(running.port(), "GET", "/")->body.size(), large.size());
}

TEST(Server, AHeaderThatTricklesIsCutAtTheHeaderTime) {
  RunningServer running(echoBody, kImpatient);
  HttpConnection slow(running.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  // Each byte comes well within the stall limit, but the header as a whole takes too long.
  bool closed = false;
  // One byte about every 50ms never reaches a 300ms pause, yet the header's time is up after some
  // six rounds; 100 rounds leave ample margin. A failed send counts as closed too.
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !slow.send("X") || slow.closedByServer(50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(drained(running.server()));
}

TEST(Server, AHandlerThatThrowsCostsOnlyItsOwnRequest) {
  RunningServer running([](Request& request, Response& response) {
    // An exception leaving a thread's function would end the whole process, so the server has to
    // catch it and answer 500.
    if (request.path() == "/throw") throw std::runtime_error("boom");
    response.write("fine");
  });
  HttpConnection connection(running.port());
  ASSERT_TRUE(connection.send(requestText("GET", "/throw")));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(testsupport::httpRequest(running.port(), "GET", "/")->body, "fine");
}

// An empty error marks a case that must split. Brackets are dropped from the host, and an empty
// port is accepted, while an IPv6 address without brackets is refused because its last colon is
// ambiguous.
TEST(SplitHostPort, Table) {
  const struct {
    std::string_view address;
    std::string host, port, error;
  } cases[] = {
      {"127.0.0.1:47812", "127.0.0.1", "47812", ""},
      {"localhost:1", "localhost", "1", ""},
      {"[::1]:80", "::1", "80", ""},
      {"127.0.0.1:", "127.0.0.1", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(split) << c.address;
      EXPECT_EQ(split->first, c.host);
      EXPECT_EQ(split->second, c.port);
    } else {
      ASSERT_FALSE(split) << c.address;
      EXPECT_EQ(split.error().message(), c.error);
    }
  }
}

TEST(Listener, ATakenAddressIsReportedAsInUse) {
  auto first = Listener::open("127.0.0.1", "0");
  ASSERT_TRUE(first);
  // The first listener stays open throughout, so its port is certain to be taken.
  auto second = Listener::open("127.0.0.1", std::to_string(first->port()));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(base::Kind::AddressInUse));
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first->port()) + ": bind: address already in use");
  // The port must be a number up to 65535; service names are not looked up.
  EXPECT_FALSE(Listener::open("127.0.0.1", "http"));
  EXPECT_FALSE(Listener::open("127.0.0.1", "70000"));
}

TEST(Server, ARefusedConnectionIsClosedBeforeItsRequestIsRead) {
  std::atomic<bool> handled = false;
  std::atomic<int> asked = 0;
  ServerOptions options;
  // Counts the calls as well: the first makes asked 1 and is refused, the second makes it 2 and is
  // admitted.
  options.admitConnection = [&](int) { return ++asked > 1; };  // the first connection is refused
  RunningServer running([&](Request&, Response& response) { handled = true; response.write("ok"); }, options);

  // The send may succeed or fail depending on when the server closes, so only the lack of an
  // answer is checked.
  HttpConnection refused(running.port());
  (void)refused.send(requestText("GET", "/"));
  EXPECT_FALSE(refused.read(false, 2s));
  EXPECT_FALSE(handled);

  HttpConnection admitted(running.port());
  ASSERT_TRUE(admitted.send(requestText("GET", "/")));
  auto answer = admitted.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
  // Two connections, two calls: the question is put once for each.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace httpserver
