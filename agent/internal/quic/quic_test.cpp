/*
 * Drives listen() and dial() against each other in one process over loopback UDP. Most tests dial
 * an EchoServer, which returns a stream's bytes only after the client has ended its sending side,
 * so they write, call closeWrite() and then read. Tests that need the server's own view of a
 * connection call listen() and accept it themselves. Tests where the server is replaced or goes
 * silent put a LossyRelay between the two sides, so the client keeps one address throughout. The
 * certificates come from a single shared TestPKI, and each failure test alters just the setting it
 * is about.
 */
#include "agent/internal/quic/quic.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "tests/support/lossy_relay.h"
#include "tests/support/quic_streams.h"
#include "tests/support/test_pki.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testpki::CertificateRequest;
using testpki::CertificateRole;

// A CA, a server certificate for "agent.local" and a client certificate, all in memory.
struct TestPKI {
  // Must stay the first member: members are initialized in declaration order, and both
  // certificates below are issued from it.
  testpki::CertificateAuthority ca = testpki::createCertificateAuthority("Test CA").value();
  testpki::IssuedCertificate server =
      testpki::issueCertificate(ca, CertificateRequest{"agent.local", {"agent.local"}, CertificateRole::Server}).value();
  testpki::IssuedCertificate client =
      testpki::issueCertificate(ca, CertificateRequest{"test client", {}, CertificateRole::Client}).value();

  // Fills TlsConfig by position: certificate, key, roots, server name, ALPN. Reordering those
  // fields would still compile and put the strings in the wrong places. requireClientCertificate
  // is not listed, so it keeps its default of true.
  TlsConfig serverTls() const { return {server.certificatePem, server.keyPem, ca.certificatePem, "", "tamlo-data-plane/1"}; }
  TlsConfig clientTls() const { return {client.certificatePem, client.keyPem, ca.certificatePem, "agent.local", "tamlo-data-plane/1"}; }
};

// Built on the first call and shared by the whole test process. Two EchoServers with default
// settings therefore hold the same private key, which the stateless reset tests depend on.
const TestPKI& pki() {
  static const TestPKI shared;
  return shared;
}

// Repeatable pseudo-random bytes: each step multiplies and adds with unsigned wraparound and keeps
// the top eight bits. Seed 0 starts at x = 1, the first step gives 1015568748, and shifting that
// right by 24 yields the byte 60. The same size and seed give the same data, so a test can compare
// an echo without storing a reference.
std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> bytes(size);
  unsigned x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::byte>(x >> 24);
  }
  return bytes;
}

using testsupport::readAll;

// A server that echoes every stream back, byte for byte.
class EchoServer {
 public:
  // Port 0 lets the kernel pick a free port, so several servers can run at once; address() reports
  // the one chosen.
  explicit EchoServer(TlsConfig tls = pki().serverTls(), Config config = {}) {
    auto listening = listen("127.0.0.1:0", tls, config);
    EXPECT_TRUE(listening) << listening.error().message();
    server_ = std::move(*listening);
    // One thread accepts connections, one worker per connection accepts its streams, and one
    // thread per stream echoes. The accept loop ends when accept() fails, which the destructor
    // brings about by closing the server.
    thread_ = std::thread([this] {
      while (true) {
        auto connection = server_->accept(base::Context::background());
        if (!connection) return;
        // Only this thread touches connections_ and workers_ until the destructor has joined it,
        // so neither needs a lock.
        connections_.push_back(*connection);
        workers_.emplace_back([connection = *connection] {
          while (true) {
            auto stream = connection->acceptStream(base::Context::background());
            if (!stream) return;
            // Detached, so a slow stream does not hold up the next one. It captures the stream's
            // shared_ptr and not the EchoServer, so it may outlive the server object.
            std::thread([stream = *stream] {
              // Collects the whole stream before echoing a byte. A client that never calls
              // closeWrite() gets nothing back, and several tests use that to keep a reader
              // waiting.
              auto data = readAll(*stream);
              if (data) {
                (void)stream->write(*data);
                (void)stream->closeWrite();
                std::vector<std::byte> rest(1);
                (void)stream->read(rest);  // wait for the peer to finish before dropping the stream
              }
            }).detach();
          }
        });
      }
    });
  }
  ~EchoServer() {
    // The order matters. Closing the server makes accept() fail, so the accept thread can be
    // joined, and after that the two vectors no longer change. Closing the connections then makes
    // each worker's acceptStream() fail, so the workers can be joined too.
    server_->close();
    thread_.join();
    for (auto& connection : connections_) connection->close(0, "test over");
    for (auto& worker : workers_) worker.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<std::shared_ptr<Connection>> connections_;

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

TEST(Quic, MutualTLSHandshakeAndAnEchoedStream) {
  EchoServer server;
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), server.address(), pki().clientTls());
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_FALSE((*connection)->peerCertificates().empty());
  auto stream = (*connection)->openStream(base::Context::background());
  ASSERT_TRUE(stream) << stream.error().message();
  // 3145745 bytes: many packets, with an odd tail, yet below both the 16 MiB send buffer and the 8
  // MiB initial stream window.
  const auto data = pattern(3 * 1024 * 1024 + 17, 1);
  ASSERT_TRUE((*stream)->write(data));
  // Has to come before readAll(): the server echoes only after the end of the stream, so reading
  // first would wait for data that never comes.
  ASSERT_TRUE((*stream)->closeWrite());
  auto echoed = readAll(**stream);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_TRUE(*echoed == data);
}

// A held write sends from the caller's memory, between copied ones, and lets its keeper go once the
// peer has everything.
TEST(Quic, HeldBytesArriveInPlaceAndTheirKeeperIsLetGo) {
  EchoServer server;
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), server.address(), pki().clientTls());
  ASSERT_TRUE(connection) << connection.error().message();
  auto stream = (*connection)->openStream(base::Context::background());
  ASSERT_TRUE(stream) << stream.error().message();
  const auto data = pattern(20 * 1024 * 1024 + 17, 4);  // more than the send buffer holds
  // The first and last 1000 bytes go through write() and the 20969537 between them through
  // writeHeld(), so a mistake in ordering at either seam shows up in the comparison.
  const std::size_t heldFrom = 1000, heldTo = data.size() - 1000;
  auto held = std::make_shared<const std::vector<std::byte>>(data.begin() + heldFrom, data.begin() + heldTo);
  // Observes the held bytes without owning them, so it expires exactly when the last owner lets
  // go.
  const std::weak_ptr<const std::vector<std::byte>> watch = held;
  ASSERT_TRUE((*stream)->write(std::span(data).first(heldFrom)));
  ASSERT_TRUE((*stream)->writeHeld(*held, held));
  // Drops the test's own reference while the transfer may still be under way. From here the stream
  // has to keep the bytes alive by itself.
  held.reset();
  ASSERT_TRUE((*stream)->write(std::span(data).subspan(heldTo)));
  ASSERT_TRUE((*stream)->closeWrite());
  auto echoed = readAll(**stream);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_TRUE(*echoed == data);
  // The echo can be complete before the client has processed the last acknowledgement, and the
  // release may happen on the transport's thread. The test therefore polls for up to 5 seconds
  // instead of checking once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

TEST(Quic, ManyConcurrentStreamsOnOneConnection) {
  EchoServer server;
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), server.address(), pki().clientTls());
  ASSERT_TRUE(connection) << connection.error().message();
  std::vector<std::thread> users;
  // Counts the streams that came back intact. A thread that hits an error just returns, so any
  // failure leaves the count below 8.
  std::atomic<int> good = 0;
  for (unsigned i = 0; i < 8; ++i) {
    users.emplace_back([&, i] {
      auto stream = (*connection)->openStream(base::Context::background());
      if (!stream) return;
      // Length and seed differ per stream: stream 0 sends 1048576 bytes with seed 2, stream 7
      // sends 1048583 with seed 9. Bytes delivered to the wrong stream cannot compare equal.
      const auto data = pattern(1024 * 1024 + i, i + 2);
      if (!(*stream)->write(data) || !(*stream)->closeWrite()) return;
      auto echoed = readAll(**stream);
      if (echoed && *echoed == data) ++good;
    });
  }
  for (auto& user : users) user.join();
  EXPECT_EQ(good, 8);
}

TEST(Quic, ClosedStreamsGiveThePeerItsStreamCreditBack) {
  EchoServer server;
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), server.address(), pki().clientTls());
  ASSERT_TRUE(connection) << connection.error().message();
  // More streams, one after the other, than the server lets a peer hold open at once.
  const std::size_t streams = Config{}.maxIncomingBidiStreams + 44;
  // With the default limit of 256 this makes 300 streams, so the last 44 can open only if finished
  // ones are credited back. Each stream object is dropped at the end of its turn.
  for (std::size_t i = 0; i < streams; ++i) {
    // openStream() waits while the limit is reached. The 10 second bound turns lost credit into a
    // failure that names the stream, rather than a test that hangs.
    auto stream = (*connection)->openStream(base::withTimeout(base::Context::background(), 10s));
    ASSERT_TRUE(stream) << "stream " << i << ": " << stream.error().message();
    const auto data = pattern(100, static_cast<unsigned>(i));
    ASSERT_TRUE((*stream)->write(data));
    ASSERT_TRUE((*stream)->closeWrite());
    auto echoed = readAll(**stream);
    ASSERT_TRUE(echoed && *echoed == data) << "stream " << i;
  }
}

TEST(Quic, RefusesServersTheClientCannotTrust) {
  EchoServer server;
  // A second CA that signed nothing the server presents. Using it as the client's roots leaves the
  // server's certificate without a chain to them.
  auto otherCA = testpki::createCertificateAuthority("Other CA").value();
  TlsConfig wrongRoots = pki().clientTls();
  wrongRoots.rootsPEM = otherCA.certificatePem;
  TlsConfig wrongName = pki().clientTls();
  wrongName.serverName = "other.local";
  TlsConfig wrongProtocol = pki().clientTls();
  wrongProtocol.alpn = "something-else/1";
  // Each configuration differs from a working one in a single field, so each refusal has one
  // cause: the roots, the name or the ALPN protocol.
  for (const auto& tls : {wrongRoots, wrongName, wrongProtocol}) {
    auto connection = dial(base::withTimeout(base::Context::background(), 10s), server.address(), tls);
    ASSERT_FALSE(connection) << tls.serverName << " " << tls.alpn;
    EXPECT_FALSE(connection.error().message().empty());
  }
}

TEST(Quic, AServerThatDoesNotAskForTheClientCertificateIsFine) {
  TlsConfig serverTls = pki().serverTls();
  // The client still has a certificate configured. The handshake must complete although the server
  // never asks for it.
  serverTls.requireClientCertificate = false;
  EchoServer server(serverTls);
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), server.address(), pki().clientTls());
  ASSERT_TRUE(connection) << connection.error().message();
  auto stream = (*connection)->openStream(base::Context::background());
  ASSERT_TRUE(stream) << stream.error().message();
  const auto data = pattern(64 * 1024, 7);
  ASSERT_TRUE((*stream)->write(data));
  ASSERT_TRUE((*stream)->closeWrite());
  auto echoed = readAll(**stream);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_TRUE(*echoed == data);
}

TEST(Quic, RefusesAServerWhoseCertificateHasExpired) {
  const auto now = std::chrono::system_clock::now();
  // Valid from 48 to 24 hours ago, but with the usual CA and name, so expiry is the only reason
  // left to refuse it.
  auto expired = testpki::issueCertificate(
                     pki().ca, CertificateRequest{"agent.local", {"agent.local"}, CertificateRole::Server,
                                                  testpki::Validity{now - 48h, now - 24h}})
                     .value();
  TlsConfig serverTls = pki().serverTls();
  // Certificate and key are replaced together, since the key has to match the certificate it was
  // issued with.
  serverTls.certificatePEM = expired.certificatePem;
  serverTls.privateKeyPEM = expired.keyPem;
  EchoServer server(serverTls);
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), server.address(), pki().clientTls());
  ASSERT_FALSE(connection);
  // Looks for the word in the message, so a dial that fails for some other reason does not pass.
  EXPECT_NE(connection.error().message().find("expired"), std::string::npos) << connection.error().message();
}

TEST(Quic, ServersRefuseClientsWithoutATrustedCertificate) {
  EchoServer server;
  auto otherCA = testpki::createCertificateAuthority("Other CA").value();
  auto stranger = testpki::issueCertificate(otherCA, CertificateRequest{"stranger", {}, CertificateRole::Client}).value();
  // Keeps the right roots and server name, so the client accepts the server and only the client's
  // own certificate is in question.
  TlsConfig tls = pki().clientTls();
  tls.certificatePEM = stranger.certificatePem;
  tls.privateKeyPEM = stranger.keyPem;
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), server.address(), tls);
  // The refusal may surface in dial(), in openStream() or in the read, depending on when it
  // arrives. All three are accepted; only a read that succeeds fails the test.
  if (connection) {
    // TLS 1.3 clients finish before the server checks them: the server's refusal ends it at once.
    auto stream = (*connection)->openStream(base::Context::background());
    if (stream) {
      (void)(*stream)->write(pattern(10, 1));
      (void)(*stream)->closeWrite();
      std::vector<std::byte> buffer(10);
      EXPECT_FALSE((*stream)->read(buffer));
    }
  }
}

TEST(Quic, ACloseReachesThePeerWithItsCodeAndReason) {
  // Listens directly instead of through EchoServer, because the test has to inspect the accepted
  // connection.
  auto listening = listen("127.0.0.1:0", pki().serverTls());
  ASSERT_TRUE(listening);
  auto connection = dial(base::withTimeout(base::Context::background(), 10s),
                         "127.0.0.1:" + std::to_string((*listening)->port()), pki().clientTls());
  ASSERT_TRUE(connection);
  auto accepted = (*listening)->accept(base::withTimeout(base::Context::background(), 10s));
  ASSERT_TRUE(accepted);
  (*connection)->close(0, "peer identity mismatch");
  // closeError() is empty while the connection is open, so the test first waits for the close to
  // cross over to the server's side.
  ASSERT_TRUE((*accepted)->done().waitFor(10s));
  auto why = (*accepted)->closeError();
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->is(base::Kind::QuicApplicationClose));
  EXPECT_NE(why->message().find("peer identity mismatch"), std::string::npos) << why->message();
}

TEST(Quic, AnIdleConnectionTimesOutWithItsKind) {
  Config quick;
  // Short, but long enough for the handshake on a loaded machine: the idle timer runs during it.
  quick.maxIdleTimeout = 1s;
  // Zero turns keep-alive pings off, so none of them can restart the idle timer.
  quick.keepAlivePeriod = 0ms;
  auto listening = listen("127.0.0.1:0", pki().serverTls(), quick);
  ASSERT_TRUE(listening);
  auto connection = dial(base::withTimeout(base::Context::background(), 10s),
                         "127.0.0.1:" + std::to_string((*listening)->port()), pki().clientTls(), quick);
  ASSERT_TRUE(connection);
  auto stream = (*connection)->openStream(base::Context::background());
  ASSERT_TRUE(stream);
  std::vector<std::byte> buffer(10);
  // Neither side sends anything and the stream has no deadline, so the idle timeout is what has to
  // wake this read.
  auto read = (*stream)->read(buffer);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(base::Kind::QuicIdleTimeout)) << read.error().message();
}

TEST(Quic, StreamDeadlinesEndWaits) {
  EchoServer server;
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), server.address(), pki().clientTls());
  ASSERT_TRUE(connection);
  auto stream = (*connection)->openStream(base::Context::background());
  ASSERT_TRUE(stream);
  (*stream)->setDeadline(Clock::now() + 100ms);
  std::vector<std::byte> buffer(10);
  auto read = (*stream)->read(buffer);  // the echo server waits for our end of stream: nothing comes
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(base::Kind::DeadlineExceeded));
}

TEST(Quic, DialingNothingEndsWithTheHandshakeTimeout) {
  Config quick;
  quick.handshakeTimeout = 300ms;
  // The context carries no deadline, which leaves the 300 ms handshake timeout as the limit. The
  // error must name that timeout and not a cancelled context.
  auto connection = dial(base::Context::background(), "127.0.0.1:9", pki().clientTls(), quick);
  ASSERT_FALSE(connection);
  EXPECT_TRUE(connection.error().is(base::Kind::QuicHandshakeTimeout)) << connection.error().message();
}

// A server that comes back after a crash knows nothing of its old connections, but it still holds
// its key: its stateless reset ends a waiting reader at once, long before the idle timeout.
TEST(Quic, AServerBackFromACrashResetsItsOldConnections) {
  EchoServer before;
  const int port = std::stoi(before.address().substr(before.address().rfind(':') + 1));
  testsupport::LossyRelay relay(port, {});
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), relay.address(), pki().clientTls());
  ASSERT_TRUE(connection) << connection.error().message();
  auto stream = (*connection)->openStream(base::Context::background());
  ASSERT_TRUE(stream);
  // The stream is not ended, so the server holds these bytes and sends no echo, and the client is
  // left with an open stream on a live connection.
  ASSERT_TRUE((*stream)->write(pattern(1000, 5)));

  // Its reset secret is derived from the same key text, so it computes the same token for a
  // connection id as the first server did, without knowing the connection.
  EchoServer after;  // the same key, a fresh process's state
  relay.retarget(std::stoi(after.address().substr(after.address().rfind(':') + 1)));
  std::vector<std::byte> buffer(2000);
  // The echo never comes: the reader waits until the reset arrives with the next packets.
  (void)(*stream)->write(pattern(10, 6));
  // Starts as a success of zero bytes so that the loop runs at least once; it then reads until the
  // connection's end turns up as an error.
  base::Result<std::size_t> read = std::size_t{0};
  while (read) read = (*stream)->read(buffer);
  EXPECT_TRUE(read.error().is(base::Kind::QuicStatelessReset)) << read.error().message();
}

// An idle client sends nothing but its keep-alive pings, the smallest packets it has; the server
// that came back still resets it with the first of them.
TEST(Quic, AServerBackFromACrashResetsAnIdleClientOnItsNextKeepAlive) {
  EchoServer before;
  const int port = std::stoi(before.address().substr(before.address().rfind(':') + 1));
  testsupport::LossyRelay relay(port, {});
  Config pinging;
  // Brings the first ping soon after the switch; the default period of 20 seconds would use up the
  // whole read deadline.
  pinging.keepAlivePeriod = 200ms;
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), relay.address(), pki().clientTls(), pinging);
  ASSERT_TRUE(connection) << connection.error().message();
  auto stream = (*connection)->openStream(base::Context::background());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->write(pattern(1000, 5)));
  std::this_thread::sleep_for(500ms);  // everything sent is acknowledged; only pings follow

  EchoServer after;
  relay.retarget(std::stoi(after.address().substr(after.address().rfind(':') + 1)));
  (*stream)->setDeadline(Clock::now() + 20s);  // far below the idle timeout, far above a ping
  std::vector<std::byte> buffer(2000);
  // The test writes nothing after the switch, so a keep-alive ping has to be what draws the reset.
  auto read = (*stream)->read(buffer);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(base::Kind::QuicStatelessReset)) << read.error().message();
}

// A blocked writer and a waiting reader both wake when the peer stops answering, with the kind
// that retry decisions look at.
TEST(Quic, APeerThatVanishesMidStreamWakesReaderAndWriter) {
  Config quick;
  quick.maxIdleTimeout = 500ms;
  quick.keepAlivePeriod = 0ms;
  // A quarter of one 1 MiB block, so a writer without acknowledgements soon has to wait.
  quick.sendBufferBytes = 256 * 1024;
  auto listening = listen("127.0.0.1:0", pki().serverTls(), quick);
  ASSERT_TRUE(listening);
  testsupport::LossyRelay relay((*listening)->port(), {});
  auto connection = dial(base::withTimeout(base::Context::background(), 10s), relay.address(), pki().clientTls(), quick);
  ASSERT_TRUE(connection) << connection.error().message();
  auto accepted = (*listening)->accept(base::withTimeout(base::Context::background(), 10s));
  ASSERT_TRUE(accepted);
  auto stream = (*connection)->openStream(base::Context::background());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->write(pattern(1000, 3)));  // the server learns of the stream
  auto serverStream = (*accepted)->acceptStream(base::withTimeout(base::Context::background(), 10s));
  ASSERT_TRUE(serverStream);

  // Done only once both sides hold the stream, so the silence falls in the middle of a stream and
  // not in the handshake.
  relay.setDark(true);
  std::optional<base::Error> writeError, readError;
  // Writes on its own thread because the read below blocks this one; a stream allows one reader
  // and one writer at a time.
  std::thread writer([&] {
    // Far more than the send buffer and the windows hold: the writer ends up waiting.
    const auto block = pattern(1 << 20, 4);
    for (int i = 0; i < 64; ++i) {
      if (auto wrote = (*stream)->write(block); !wrote) {
        writeError = wrote.error();
        return;
      }
    }
  });
  std::vector<std::byte> buffer(100);
  auto read = (*stream)->read(buffer);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process. The join also makes writeError readable without
  // a lock.
  writer.join();
  ASSERT_FALSE(read);
  readError = read.error();
  ASSERT_TRUE(writeError);
  for (const auto& error : {*readError, *writeError}) {
    EXPECT_TRUE(error.is(base::Kind::QuicIdleTimeout)) << error.message();
  }
}

}  // namespace
}  // namespace quic
