/*
 * Tests the credential checks, the peer identity check and the pool key directly, then runs the
 * pool over real QUIC connections on loopback. The pool tests share one pattern: a pool, an
 * in-process echo agent and credentials pointing at its port, then acquires whose effects are read
 * from the client through usage() and from the agent through the connections it recorded.
 * Certificates come from one PKI shared by the whole process, so two default credentials for the
 * same agent give the same pool key. Waits on the agent and contexts passed to acquire are
 * bounded, so a lost close or connection shows up as a failed expectation. A pool is declared
 * before the streams acquired from it, because it must outlive their connections.
 */
#include "agent/internal/transfer/connect_session.h"

#include <gmock/gmock.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "agent/internal/transfer/stream_io.h"
#include "tests/support/quic_streams.h"
#include "tests/support/test_pki.h"

namespace transfer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testpki::CertificateRequest;
using testpki::CertificateRole;
using testpki::IssuedCertificate;

constexpr auto kWait = 10s;  // upper bound of every wait for the agent; never reached when all is well

// A CA, the agent's certificate for "agent.local", an impostor's certificate that chains to the same
// CA and carries the same DNS name under another common name, and a client certificate.
struct TestPKI {
  // First on purpose: members are initialised in declaration order, and the three certificates
  // below are issued by this CA.
  testpki::CertificateAuthority ca = testpki::createCertificateAuthority("Test CA").value();
  // "agent.local" appears twice because it is checked twice: as a DNS name during the TLS
  // handshake and as the common name by verifyPeerAgentID.
  IssuedCertificate agent =
      testpki::issueCertificate(ca, CertificateRequest{"agent.local", {"agent.local"}, CertificateRole::Server}).value();
  // The handshake accepts this certificate for "agent.local", so a refusal can come only from the
  // common-name check that follows it.
  IssuedCertificate impostor =
      testpki::issueCertificate(ca, CertificateRequest{"impostor", {"agent.local"}, CertificateRole::Server}).value();
  IssuedCertificate client =
      testpki::issueCertificate(ca, CertificateRequest{"test client", {}, CertificateRole::Client}).value();
};

// Built on first use and then kept, so keys are generated once per test process. The
// initialisation of a function-local static is thread-safe.
const TestPKI& pki() {
  static const TestPKI shared;
  return shared;
}

// The cast gives nanosecond resolution whatever the tick of the system clock is, which lets the
// expiry table place a time exactly 1ns after another.
base::Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

using testsupport::readAll;

// A stand-in storage agent: accepts every connection whose client the CA vouches for, remembers it,
// and echoes each stream back once the client has finished writing.
class TestAgent {
 public:
  // Port 0 lets the system pick a free port, which address() reads back, so agents of different
  // tests do not collide. A constructor has no result to return, so a failed listen is thrown and
  // fails the test.
  explicit TestAgent(const IssuedCertificate& certificate = pki().agent, quic::Config config = {}) {
    auto listening = quic::listen("127.0.0.1:0", {certificate.certificatePem, certificate.keyPem, pki().ca.certificatePem},
                                  config);
    if (!listening) throw std::runtime_error(listening.error().message());
    server = std::move(*listening);
    // Started only after `server` is set, because acceptLoop uses it at once.
    acceptor = std::thread([this] { acceptLoop(); });
  }

  // Shuts down in stages. Closing the server makes accept fail and ends acceptLoop, and after the
  // join no connection or connection worker can be added. Closing the connections then makes
  // acceptStream and pending reads fail, which ends the workers and the echoes.
  ~TestAgent() {
    server->close();
    acceptor.join();
    std::vector<std::thread> finishing;
    {
      std::lock_guard lock(mu);
      for (auto& connection : connections) connection->close(0, "test over");
      // Moved out so that the joins below run without the lock. A worker that has just accepted a
      // stream needs `mu` to register its echo thread, and joining it while holding `mu` would
      // deadlock.
      finishing = std::move(threads);
    }
    for (auto& thread : finishing) thread.join();
    // All connection workers have ended by now, so the vector can no longer grow. What is left in
    // it are echo threads, which do not take `mu`, so joining them under the lock cannot block.
    std::lock_guard lock(mu);
    for (auto& thread : threads) thread.join();  // stream echoes started while the workers ended
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // The index-th connection accepted, from 0; null when it does not come.
  std::shared_ptr<quic::Connection> connection(std::size_t index) {
    // Waits until at least index + 1 connections were accepted: connection(1) returns only once a
    // second dial has arrived. The size is tested again after the wait because a timeout also ends
    // it.
    std::unique_lock lock(mu);
    changed.wait_for(lock, kWait, [&] { return connections.size() > index; });
    return connections.size() > index ? connections[index] : nullptr;
  }

  // Does not wait. A client may get its stream before the accept loop has recorded the connection,
  // so wait with connection(n - 1) before expecting a count of n.
  std::size_t connectionCount() {
    std::lock_guard lock(mu);
    return connections.size();
  }

 private:
  void acceptLoop() {
    // The background context sets no time limit; the loop ends when accept fails, which the
    // destructor brings about by closing the server.
    while (auto connection = server->accept(base::Context::background())) {
      std::lock_guard lock(mu);
      connections.push_back(*connection);
      // The worker gets its own shared pointer rather than a reference into the vector, whose
      // elements move when it grows.
      threads.emplace_back([this, connection = *connection] { echoStreams(connection); });
      changed.notify_all();
    }
  }

  void echoStreams(const std::shared_ptr<quic::Connection>& connection) {
    // Each stream is echoed on its own thread, so one whose client is still writing does not hold
    // up the others on the same connection.
    while (auto stream = connection->acceptStream(base::Context::background())) {
      std::lock_guard lock(mu);
      threads.emplace_back([stream = *stream] {
        // Returns at the client's end of stream. Until then nothing is written back, which the
        // stream lifetime test relies on. A reset, a deadline or a closed connection ends the echo
        // without an answer.
        auto data = readAll(*stream);
        if (!data) return;
        (void)stream->write(*data);
        (void)stream->closeWrite();
        std::byte rest[1];
        (void)stream->read(rest);  // until the client is done with the stream
      });
    }
  }

  std::unique_ptr<quic::Server> server;
  std::mutex mu;
  std::condition_variable changed;
  // In order of acceptance and never shortened, so an index stays valid and the close reason of an
  // ended connection can still be read.
  std::vector<std::shared_ptr<quic::Connection>> connections;
  // Holds both kinds of thread: one worker per connection, added by acceptLoop, and one echo per
  // stream, added by those workers. Guarded by `mu`.
  std::vector<std::thread> threads;
  std::thread acceptor;
};

// A complete credential that is valid for an hour. SourceAgentID stays empty, which the fallback
// test needs. AgentID differs from the certificate's name on purpose: the identity check is made
// against AgentTLSName.
ConnectCredentials credentialsFor(const std::string& address) {
  ConnectCredentials credentials;
  credentials.TransferID = "transfer-1";
  credentials.Operation = "upload";
  credentials.Path = "Photos/a.jpg";
  credentials.Token = "token-1";
  credentials.TokenExpiresAt = now() + 1h;
  credentials.AgentID = "agent-1";
  credentials.AgentDataPlaneAddress = address;
  credentials.AgentTLSName = "agent.local";
  credentials.CertificatePEM = pki().client.certificatePem;
  credentials.PrivateKeyPEM = pki().client.keyPem;
  credentials.AgentCACertificatePEM = pki().ca.certificatePem;
  return credentials;
}

// Every call starts a new limit, so a test with several acquires gives each of them the full
// kWait.
base::Context bounded() { return base::withTimeout(base::Context::background(), kWait); }

// Waits for the agent's side of a connection to end and says why it ended.
std::string closeReasonSeenBy(const std::shared_ptr<quic::Connection>& connection) {
  // Problems come back as text instead of failing here, so that the caller's matcher prints what
  // happened. None of these texts contains a reason that the tests look for.
  if (!connection) return "no connection";
  if (!connection->done().waitFor(kWait)) return "still open";
  auto why = connection->closeError();
  if (!why->is(base::Kind::QuicApplicationClose)) return "not an application close: " + why->message();
  return why->message();
}


// ---- Credentials ----

TEST(ConnectCredentials, ValidateChecksCompletenessThenExpiry) {
  // One reading of the clock serves both the change and the check, which makes the boundary exact:
  // an expiry of at + 1ns is valid, while one equal to `at` has expired.
  const base::Time at = now();
  struct Case {
    const char* name;
    // A plain function pointer cannot carry captures, so the time is passed in as an argument.
    void (*change)(ConnectCredentials&, base::Time at);
    const char* error;  // empty: valid
  } cases[] = {
      {"complete", [](ConnectCredentials&, base::Time) {}, ""},
      {"expiring a nanosecond from now", [](ConnectCredentials& c, base::Time at) { c.TokenExpiresAt = at + 1ns; }, ""},
      {"without the fields validate does not need",
       [](ConnectCredentials& c, base::Time) { c = ConnectCredentials{.TransferID = c.TransferID, .Token = c.Token,
                                                                      .TokenExpiresAt = c.TokenExpiresAt,
                                                                      .AgentID = c.AgentID,
                                                                      .AgentDataPlaneAddress = c.AgentDataPlaneAddress}; },
       ""},
      {"no transfer id", [](ConnectCredentials& c, base::Time) { c.TransferID.clear(); }, "connect credentials are incomplete"},
      {"no token", [](ConnectCredentials& c, base::Time) { c.Token.clear(); }, "connect credentials are incomplete"},
      {"no agent id", [](ConnectCredentials& c, base::Time) { c.AgentID.clear(); }, "connect credentials are incomplete"},
      {"no address", [](ConnectCredentials& c, base::Time) { c.AgentDataPlaneAddress.clear(); },
       "connect credentials are incomplete"},
      {"incomplete and expired",
       [](ConnectCredentials& c, base::Time) {
         // Breaks both rules at once to fix their order: completeness is reported before expiry.
         c.Token.clear();
         c.TokenExpiresAt.reset();
       },
       "connect credentials are incomplete"},
      {"expiring right now", [](ConnectCredentials& c, base::Time at) { c.TokenExpiresAt = at; },
       "connect credentials have expired"},
      {"expired a second ago", [](ConnectCredentials& c, base::Time at) { c.TokenExpiresAt = at - 1s; },
       "connect credentials have expired"},
      {"no expiry at all", [](ConnectCredentials& c, base::Time) { c.TokenExpiresAt.reset(); },
       "connect credentials have expired"},
  };
  // Each case changes a new credential, so changes do not add up. The address is only a filled
  // field; nothing is dialled here.
  for (const auto& test : cases) {
    ConnectCredentials credentials = credentialsFor("127.0.0.1:1");
    test.change(credentials, at);
    const base::Status status = credentials.validate(at);
    if (*test.error == '\0') {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a successful status.
      EXPECT_TRUE(status) << test.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << test.name;
      EXPECT_EQ(status.error().message(), test.error) << test.name;
    }
  }
  // The overload without an argument compares with the current time. An expiry read just before
  // the call is already reached when validate looks at it.
  ConnectCredentials live = credentialsFor("127.0.0.1:1");
  EXPECT_TRUE(live.validate());
  live.TokenExpiresAt = now();
  EXPECT_FALSE(live.validate());
}

TEST(ConnectCredentials, EffectiveSourceAgentIDFallsBackToTheTransfer) {
  ConnectCredentials credentials = credentialsFor("127.0.0.1:1");
  EXPECT_EQ(credentials.effectiveSourceAgentID(), "connect:transfer-1");
  credentials.SourceAgentID = "agent-7";
  EXPECT_EQ(credentials.effectiveSourceAgentID(), "agent-7");
}

TEST(ConnectCredentials, TlsConfigIsMutualTLSWithPrivateRoots) {
  const ConnectCredentials credentials = credentialsFor("127.0.0.1:1");
  // The PEM texts are expected back unchanged, since the later comparisons are on whole strings
  // and not on parsed certificates.
  auto tls = credentials.tlsConfig();
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(tls->certificatePEM, pki().client.certificatePem);
  EXPECT_EQ(tls->privateKeyPEM, pki().client.keyPem);
  EXPECT_EQ(tls->rootsPEM, pki().ca.certificatePem);
  EXPECT_EQ(tls->serverName, "agent.local");
  EXPECT_EQ(tls->alpn, "tamlo-data-plane/1");
}

TEST(ConnectCredentials, TlsConfigRefusesBrokenCredentials) {
  const auto otherCA = testpki::createCertificateAuthority("Other CA").value();
  struct Case {
    const char* name;
    // Unlike the table for validate, this one needs std::function, because one case captures the
    // other CA.
    std::function<void(ConnectCredentials&)> change;
    std::string error;
    // Set where a cause follows the fixed text, so the test does not depend on how that cause is
    // worded.
    bool prefix = false;  // the error only starts with `error`
  } cases[] = {
      {"no certificate", [](ConnectCredentials& c) { c.CertificatePEM.clear(); },
       "connect credentials are missing a client certificate"},
      {"no key", [](ConnectCredentials& c) { c.PrivateKeyPEM.clear(); },
       "connect credentials are missing a client certificate"},
      {"no CA", [](ConnectCredentials& c) { c.AgentCACertificatePEM.clear(); },
       "connect credentials are missing the agent's CA certificate"},
      {"key of another certificate", [](ConnectCredentials& c) { c.PrivateKeyPEM = pki().agent.keyPem; },
       "parse connect client certificate: ", true},
      {"garbage pair",
       [](ConnectCredentials& c) {
         c.CertificatePEM = "not a certificate";
         c.PrivateKeyPEM = "not a key";
       },
       "parse connect client certificate: ", true},
      {"a CA text with no certificate", [](ConnectCredentials& c) { c.AgentCACertificatePEM = "just some words\n"; },
       "agent CA certificate bundle contains no certificates"},
      {"a CA text holding a key only", [&](ConnectCredentials& c) { c.AgentCACertificatePEM = otherCA.keyPem; },
       "agent CA certificate bundle contains no certificates"},
  };
  for (const auto& test : cases) {
    ConnectCredentials credentials = credentialsFor("127.0.0.1:1");
    test.change(credentials);
    auto tls = credentials.tlsConfig();
    ASSERT_FALSE(tls) << test.name;
    if (test.prefix) {
      EXPECT_TRUE(tls.error().message().starts_with(test.error)) << test.name << ": " << tls.error().message();
      EXPECT_GT(tls.error().message().size(), test.error.size()) << test.name;  // the cause follows
    } else {
      EXPECT_EQ(tls.error().message(), test.error) << test.name;
    }
  }
  // Two CAs in one bundle are both roots.
  ConnectCredentials bundle = credentialsFor("127.0.0.1:1");
  bundle.AgentCACertificatePEM = otherCA.certificatePem + pki().ca.certificatePem;
  EXPECT_TRUE(bundle.tlsConfig());
}

// ---- Peer identity ----

std::vector<unsigned char> derOf(const std::string& pem) {
  // Turns a PEM certificate into DER, the form in which the fake connection below hands its chain
  // to verifyPeerAgentID.
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  // GnuTLS declares the data pointer of a datum non-const even for input; the import only reads
  // it.
  const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
  gnutls_datum_t out{};
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
  // function that returns a vector.
  EXPECT_GE(gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_PEM), 0);
  EXPECT_GE(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
  // The export allocated out.data, so the bytes are copied before gnutls_free gives that buffer
  // back.
  std::vector<unsigned char> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  return der;
}

// A finished handshake, as far as verifyPeerAgentID looks at it.
class HandshakenConnection final : public quic::Connection {
 public:
  explicit HandshakenConnection(std::vector<std::vector<unsigned char>> chain) : chain(std::move(chain)) {}
  base::Result<std::shared_ptr<quic::Stream>> openStream(const base::Context&) override { return base::fail("unused"); }
  base::Result<std::shared_ptr<quic::Stream>> acceptStream(const base::Context&) override { return base::fail("unused"); }
  void close(std::uint64_t, std::string_view) override {}
  std::vector<std::vector<unsigned char>> peerCertificates() const override { return chain; }
  std::optional<base::Error> closeError() const override { return std::nullopt; }
  const base::Signal& done() const override { return ended; }

 private:
  std::vector<std::vector<unsigned char>> chain;
  base::Signal ended;
};

TEST(VerifyPeerAgentID, ComparesTheLeafCommonNameByteForByte) {
  // A common name with quotes shows that the error message escapes it: say "hi" is reported as
  // "say \"hi\"".
  const auto quoted = testpki::issueCertificate(
                          pki().ca, CertificateRequest{"say \"hi\"", {"agent.local"}, CertificateRole::Server})
                          .value();
  struct Case {
    const char* name;
    // Leaf first. In the "Test CA" case the second certificate has the expected name, yet the
    // error names "impostor", so only the first entry counts as the identity.
    std::vector<std::vector<unsigned char>> chain;
    const char* expected;
    const char* error;  // empty: accepted
  } cases[] = {
      {"matching leaf", {derOf(pki().agent.certificatePem), derOf(pki().ca.certificatePem)}, "agent.local", ""},
      {"no certificate", {}, "agent.local", "mTLS peer did not present a certificate"},
      {"other name", {derOf(pki().impostor.certificatePem)}, "agent.local",
       R"(mTLS peer identity "impostor" does not match expected agent TLS name "agent.local")"},
      {"other letter case", {derOf(pki().agent.certificatePem)}, "Agent.local",
       R"(mTLS peer identity "agent.local" does not match expected agent TLS name "Agent.local")"},
      {"only the chain's CA matches", {derOf(pki().impostor.certificatePem), derOf(pki().ca.certificatePem)}, "Test CA",
       R"(mTLS peer identity "impostor" does not match expected agent TLS name "Test CA")"},
      {"quotes in the name", {derOf(quoted.certificatePem)}, "agent.local",
       R"(mTLS peer identity "say \"hi\"" does not match expected agent TLS name "agent.local")"},
  };
  for (const auto& test : cases) {
    const base::Status status = verifyPeerAgentID(HandshakenConnection(test.chain), test.expected);
    if (*test.error == '\0') {
      EXPECT_TRUE(status) << test.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << test.name;
      EXPECT_EQ(status.error().message(), test.error) << test.name;
    }
  }
}

// ---- Pool keys ----

TEST(ConnectionPoolKey, CoversAddressNameAndTheExactCertificateText) {
  const ConnectCredentials base = credentialsFor("127.0.0.1:4433");
  // Transfer, token and private key are outside the key, so these two credentials share
  // connections. The key text need not parse, since it plays no part in building the pool key.
  ConnectCredentials otherTransfer = base;
  otherTransfer.TransferID = "transfer-2";
  otherTransfer.Token = "token-2";
  otherTransfer.PrivateKeyPEM = "another key";
  EXPECT_EQ(connectionPoolKey::of(base), connectionPoolKey::of(otherTransfer));

  ConnectCredentials otherAddress = base;
  otherAddress.AgentDataPlaneAddress = "127.0.0.1:4434";
  ConnectCredentials otherName = base;
  otherName.AgentTLSName = "agent2.local";
  // One more newline leaves the certificate the same but changes the SHA-256 of its text, and so
  // the key.
  ConnectCredentials blankAppended = base;
  blankAppended.CertificatePEM += "\n";
  for (const auto* other : {&otherAddress, &otherName, &blankAppended}) {
    EXPECT_NE(connectionPoolKey::of(base), connectionPoolKey::of(*other));
  }
}

// ---- The pool over real connections ----

ConnectionPoolOptions quickOptions(std::chrono::milliseconds idleCloseDelay) {
  // Tests pass a minute when a connection must not close by itself while they run, and 50ms when
  // the idle close is what they watch.
  ConnectionPoolOptions options;
  options.idleCloseDelay = idleCloseDelay;
  return options;
}

TEST(ConnectionPool, EqualKeysShareOneConnectionAndOtherCertificateTextsDoNot) {
  connectionPool pool(quickOptions(1min));
  TestAgent agent;
  const ConnectCredentials credentials = credentialsFor(agent.address());
  ConnectCredentials otherTransfer = credentials;
  otherTransfer.TransferID = "transfer-2";

  auto first = pool.acquire(bounded(), credentials);
  ASSERT_TRUE(first) << first.error().message();
  auto second = pool.acquire(bounded(), otherTransfer);
  ASSERT_TRUE(second) << second.error().message();
  // The second transfer differs only in its id, so it finds the pooled connection. Two stream ids
  // and a count of 2 show that it got a stream of its own there.
  EXPECT_EQ(first->connection, second->connection);
  EXPECT_NE(first->stream->id(), second->stream->id());
  EXPECT_EQ(first->connection->usage().refCount, 2);

  ConnectCredentials reformatted = credentials;
  // Still a usable certificate, so the acquire succeeds, but under another key and therefore over
  // a second dial.
  reformatted.CertificatePEM += "\n";
  auto third = pool.acquire(bounded(), reformatted);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(third->connection, first->connection);

  // Waits for the second connection to be recorded; without this the count below could be read too
  // early.
  ASSERT_TRUE(agent.connection(1));
  EXPECT_EQ(agent.connectionCount(), 2u);
  for (auto* acquired : {&*first, &*second, &*third}) acquired->connection->release();
}

TEST(ConnectionPool, AnAcquireWithinTheIdleDelayReusesTheConnectionAndCancelsItsClose) {
  connectionPool pool(quickOptions(1min));
  TestAgent agent;
  const ConnectCredentials credentials = credentialsFor(agent.address());

  auto first = pool.acquire(bounded(), credentials);
  ASSERT_TRUE(first) << first.error().message();
  // Takes the count from 1 to 0, which starts the idle timer. With a delay of a minute it cannot
  // fire before the next acquire.
  first->connection->release();
  auto idle = first->connection->usage();
  EXPECT_EQ(idle.refCount, 0);
  EXPECT_TRUE(idle.closePending);

  auto second = pool.acquire(bounded(), credentials);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->connection, first->connection);
  auto busy = second->connection->usage();
  EXPECT_EQ(busy.refCount, 1);
  // An open is counted as pending while it is under way and as a reference once it has succeeded,
  // so none is pending here.
  EXPECT_EQ(busy.pendingOpens, 0);
  EXPECT_FALSE(busy.closePending);
  EXPECT_FALSE(busy.closed);

  // An extra release does not take the count below zero, and the connection stays usable.
  second->connection->release();
  second->connection->release();
  EXPECT_EQ(second->connection->usage().refCount, 0);
  auto third = pool.acquire(bounded(), credentials);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->connection, first->connection);
  // The count goes 1, 0, 0 and then 1. Had the extra release taken it to -1, this acquire would
  // have brought it to 0 with a stream in use, and the connection would have looked idle.
  EXPECT_EQ(third->connection->usage().refCount, 1);
  third->connection->release();
}

TEST(ConnectionPool, AnIdleConnectionClosesWithItsReasonAndTheNextAcquireDialsAnew) {
  connectionPool pool(quickOptions(50ms));
  TestAgent agent;
  const ConnectCredentials credentials = credentialsFor(agent.address());

  auto first = pool.acquire(bounded(), credentials);
  ASSERT_TRUE(first) << first.error().message();
  first->connection->release();
  EXPECT_THAT(closeReasonSeenBy(agent.connection(0)), HasSubstr("connect session idle timeout"));
  // Read as soon as the agent has seen the close, so the client must set `closed` before it sends
  // the close.
  EXPECT_TRUE(first->connection->usage().closed);
  EXPECT_FALSE(first->connection->usage().closePending);

  // Releasing a closed connection changes nothing; opening on it fails.
  first->connection->release();
  // Called on the connection itself, because the pool's acquire would hide the failure by dialling
  // a new one.
  auto reopened = first->connection->openStream(bounded());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message(), "pooled connection is closed");

  auto second = pool.acquire(bounded(), credentials);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->connection, first->connection);
  EXPECT_TRUE(agent.connection(1));
  second->connection->release();
}

TEST(ConnectionPool, AnAgentWhoseCommonNameDiffersIsRefused) {
  connectionPool pool;
  TestAgent impostor(pki().impostor);  // right CA, right DNS name, wrong common name

  // The handshake succeeds here, so the error comes from the identity check and has no "dial
  // agent: " in front.
  auto acquired = pool.acquire(bounded(), credentialsFor(impostor.address()));
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error().message(),
            R"(mTLS peer identity "impostor" does not match expected agent TLS name "agent.local")");
}

// The close follows dial() at once, before the handshake is confirmed: the reason must still arrive.
TEST(ConnectionPool, AnAgentWhoseCommonNameDiffersIsToldWhy) {
  connectionPool pool;
  TestAgent impostor(pki().impostor);

  ASSERT_FALSE(pool.acquire(bounded(), credentialsFor(impostor.address())));
  // The agent records the connection when it accepts it, before it learns of the refusal, so index
  // 0 is the refused one.
  EXPECT_THAT(closeReasonSeenBy(impostor.connection(0)), HasSubstr("peer identity mismatch"));
}

TEST(ConnectionPool, AcquireFailuresNameTheirStep) {
  const auto otherCA = testpki::createCertificateAuthority("Other CA").value();
  // Shared by all cases, which works because none of them succeeds and leaves a connection behind.
  // The CA text is not part of the pool key, so a pooled connection would spare the "agent outside
  // the trusted CA" case the dial that it checks.
  connectionPool pool;
  TestAgent agent;
  struct Case {
    const char* name;
    std::function<void(ConnectCredentials&)> change;
    std::string error;
    bool prefix = false;
  } cases[] = {
      // Found before any packet is sent: an unreachable address would otherwise fail differently.
      {"CA text without a certificate",
       [](ConnectCredentials& c) {
         c.AgentDataPlaneAddress = "127.0.0.1:9";
         c.AgentCACertificatePEM = "no certificate here";
       },
       "agent CA certificate bundle contains no certificates"},
      {"no client certificate",
       [](ConnectCredentials& c) {
         c.AgentDataPlaneAddress = "127.0.0.1:9";
         c.CertificatePEM.clear();
       },
       "connect credentials are missing a client certificate"},
      {"agent outside the trusted CA", [&](ConnectCredentials& c) { c.AgentCACertificatePEM = otherCA.certificatePem; },
       "dial agent: ", true},
      {"agent under another server name", [](ConnectCredentials& c) { c.AgentTLSName = "other.local"; }, "dial agent: ",
       true},
  };
  for (const auto& test : cases) {
    ConnectCredentials credentials = credentialsFor(agent.address());
    test.change(credentials);
    auto acquired = pool.acquire(bounded(), credentials);
    ASSERT_FALSE(acquired) << test.name;
    if (test.prefix) {
      EXPECT_TRUE(acquired.error().message().starts_with(test.error)) << test.name << ": " << acquired.error().message();
    } else {
      EXPECT_EQ(acquired.error().message(), test.error) << test.name;
    }
  }
}

TEST(ConnectionPool, APooledConnectionWhoseAgentWentAwayFallsBackToAFreshDial) {
  connectionPool pool(quickOptions(1min));
  TestAgent agent;
  const ConnectCredentials credentials = credentialsFor(agent.address());

  auto first = pool.acquire(bounded(), credentials);
  ASSERT_TRUE(first) << first.error().message();
  // Leaves the connection idle in the pool with its timer running, which the eviction must later
  // stop.
  first->connection->release();
  auto agentSide = agent.connection(0);
  ASSERT_TRUE(agentSide);
  agentSide->close(0, "agent restarting");
  // The close has to reach the client first. Otherwise the next acquire could still open a stream
  // on the old connection while the close is on its way.
  ASSERT_TRUE(first->connection->conn->done().waitFor(kWait));

  auto second = pool.acquire(bounded(), credentials);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->connection, first->connection);
  EXPECT_FALSE(first->connection->usage().closePending);  // evicted: its timer is gone with it
  EXPECT_TRUE(agent.connection(1));

  auto third = pool.acquire(bounded(), credentials);  // the fresh connection took the map entry
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->connection, second->connection);
  second->connection->release();
  third->connection->release();
}

TEST(ConnectionPool, APooledConnectionAtItsStreamLimitFallsBackAfterTheOpenBound) {
  ConnectionPoolOptions options = quickOptions(1min);
  // Must stay well below the 10s of bounded(). With the default of 30s the caller's context would
  // expire during the wait on the full connection, leaving no time for the new dial.
  options.openStreamTimeout = 100ms;
  connectionPool pool(options);
  quic::Config oneStream;
  // Set on the agent's side, where it limits how many streams the client may have open at once on
  // each connection.
  oneStream.maxIncomingBidiStreams = 1;
  TestAgent agent(pki().agent, oneStream);
  const ConnectCredentials credentials = credentialsFor(agent.address());

  auto first = pool.acquire(bounded(), credentials);
  ASSERT_TRUE(first) << first.error().message();
  auto second = pool.acquire(bounded(), credentials);  // the first connection has no stream left
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->connection, first->connection);
  // The failed open has given back its pending count, and the stream acquired first still holds
  // its one reference.
  EXPECT_EQ(first->connection->usage().pendingOpens, 0);
  EXPECT_EQ(first->connection->usage().refCount, 1);  // its stream goes on
  first->connection->release();
  second->connection->release();
}

TEST(ConnectionPool, AFreshConnectionThatCannotOpenAStreamIsClosedAndDropped) {
  ConnectionPoolOptions options = quickOptions(1min);
  options.openStreamTimeout = 50ms;
  connectionPool pool(options);
  quic::Config noStreams;
  noStreams.maxIncomingBidiStreams = 0;
  TestAgent agent(pki().agent, noStreams);
  const ConnectCredentials credentials = credentialsFor(agent.address());

  // The pool is empty, so this goes straight to a new dial. When that connection opens no stream
  // either, there is nothing further to fall back on and acquire fails.
  auto acquired = pool.acquire(bounded(), credentials);
  ASSERT_FALSE(acquired);
  // The deadline is the pool's 50ms for opening a stream, not the caller's 10s, which still has
  // time left.
  EXPECT_EQ(acquired.error().message(), "open transfer stream: context deadline exceeded");
  EXPECT_TRUE(acquired.error().is(base::Kind::DeadlineExceeded));
  EXPECT_THAT(closeReasonSeenBy(agent.connection(0)), HasSubstr("could not open stream"));

  ASSERT_FALSE(pool.acquire(bounded(), credentials));
  EXPECT_TRUE(agent.connection(1));  // the failed connection was not kept
}

TEST(ConnectionPool, StreamsFailWithTheDeadlineErrorAfterTheirLifetime) {
  ConnectionPoolOptions options = quickOptions(1min);
  // Replaces the default of six hours, so the read below runs into the stream's own deadline
  // within the test.
  options.streamLifetime = 50ms;
  connectionPool pool(options);
  TestAgent agent;

  auto acquired = pool.acquire(bounded(), credentialsFor(agent.address()));
  ASSERT_TRUE(acquired) << acquired.error().message();
  std::byte buffer[16];
  auto read = acquired->stream->read(buffer);  // the agent answers only after our end of stream
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(base::Kind::DeadlineExceeded)) << read.error().message();
  acquired->connection->release();
}

TEST(ConnectionPool, AcquiredStreamsCarryFramesAndChunkBytes) {
  connectionPool pool(quickOptions(1min));
  TestAgent agent;
  auto acquired = pool.acquire(bounded(), credentialsFor(agent.address()));
  ASSERT_TRUE(acquired) << acquired.error().message();
  QuicStreamIO io(acquired->stream);

  std::vector<std::byte> chunk(300 * 1024);
  // Byte i is i * 7 modulo 256, for example 3 at i = 37. As 7 is odd, the pattern repeats only
  // after 256 bytes, so a lost byte or a small shift shows up in the comparison.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::byte>(i * 7);
  const chunkFrame sent{std::string(kChunkFrameKind), 3, static_cast<std::int64_t>(chunk.size()), std::string(64, 'a')};
  ASSERT_TRUE(writeFrameWithData(io, sent, chunk));
  ASSERT_TRUE(writeFrame(io, chunkFrame{std::string(kCompleteFrameKind)}));
  // The agent echoes only after the end of stream, so everything is written before the first read;
  // without this call readFrame would wait until the deadline.
  ASSERT_TRUE(io.stream().closeWrite());

  chunkFrame echoed;
  ASSERT_TRUE(readFrame(io, echoed));
  EXPECT_EQ(echoed, sent);
  std::vector<std::byte> bytes(chunk.size());
  // The chunk's bytes follow their frame directly, so exactly 307200 of them must be taken before
  // the next readFrame, which would otherwise read data as a frame.
  ASSERT_TRUE(readFull(io, bytes));
  // Compared as a bool, so a failure does not print the bytes.
  EXPECT_TRUE(bytes == chunk);
  ASSERT_TRUE(readFrame(io, echoed));
  EXPECT_EQ(echoed.kind, kCompleteFrameKind);
  auto end = readFrame(io, echoed);
  ASSERT_FALSE(end);
  // The stream ends exactly between two frames, which is reported as EndOfStream.
  EXPECT_TRUE(end.error().is(base::Kind::EndOfStream));
  acquired->connection->release();
}

TEST(ConnectionPool, ConcurrentAcquiresForOneKeyEachGetAWorkingStreamAndEveryConnectionCloses) {
  connectionPool pool(quickOptions(50ms));
  TestAgent agent;
  const ConnectCredentials credentials = credentialsFor(agent.address());

  constexpr int kUsers = 8;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed,
  // and the joins come before the first read.
  std::vector<std::shared_ptr<pooledConnection>> used(kUsers);
  std::atomic<int> echoed = 0;
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    users.emplace_back([&, i] {
      auto acquired = pool.acquire(bounded(), credentials);
      // Leaves a null in this thread's slot, which the check after the joins reports; an ASSERT
      // here would end only this thread's function.
      if (!acquired) return;
      // Also keeps the connection object alive, so its address is not reused and the set below
      // counts different connections correctly.
      used[static_cast<std::size_t>(i)] = acquired->connection;
      // Filled with the thread's own number, so bytes from another stream would not pass for this
      // one's echo.
      const std::vector<std::byte> data(1000, static_cast<std::byte>(i));
      if (acquired->stream->write(data) && acquired->stream->closeWrite()) {
        auto back = readAll(*acquired->stream);
        if (back && *back == data) ++echoed;
      }
      acquired->connection->release();
    });
  }
  for (auto& user : users) user.join();
  EXPECT_EQ(echoed, kUsers);

  // Concurrent dials may each have made a connection; every one of them closes once idle.
  const std::set<std::shared_ptr<pooledConnection>> distinct(used.begin(), used.end());
  ASSERT_FALSE(distinct.contains(nullptr));
  // The set's order is not the order in which the agent accepted the connections. That does not
  // matter, because the same reason is expected from each.
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    EXPECT_THAT(closeReasonSeenBy(agent.connection(i)), HasSubstr("connect session idle timeout")) << i;
  }
  // With 8 users there are 1 to 8 connections. A higher count at the agent would mean that a
  // dialled connection served no user.
  EXPECT_EQ(agent.connectionCount(), distinct.size());
  for (const auto& connection : distinct) EXPECT_TRUE(connection->usage().closed);
}

}  // namespace
}  // namespace transfer
