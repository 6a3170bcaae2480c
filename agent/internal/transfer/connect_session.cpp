#include "agent/internal/transfer/connect_session.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/base/strings.h"

namespace transfer {

namespace {

constexpr std::string_view kDataPlaneALPN = "tamlo-data-plane/1";

// Application error code of every close this side decides on.
constexpr std::uint64_t kCloseCode = 0;

gnutls_datum_t datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

// Parses certificate and key as one pair, the way the handshake will load them.
base::Status checkKeyPair(const std::string& certificatePEM, const std::string& privateKeyPEM) {
  gnutls_certificate_credentials_t scratch = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&scratch); rc < 0) {
    return base::fail(fmt::format("allocate TLS credentials: {}", gnutls_strerror(rc)));
  }
  const gnutls_datum_t cert = datum(certificatePEM);
  const gnutls_datum_t key = datum(privateKeyPEM);
  const int rc = gnutls_certificate_set_x509_key_mem2(scratch, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_certificate_free_credentials(scratch);
  if (rc < 0) return base::failWrap("parse connect client certificate", base::Error(gnutls_strerror(rc)));
  return {};
}

// How many certificates the PEM text holds; a text that does not parse holds none.
unsigned countCertificates(const std::string& pem) {
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  const gnutls_datum_t data = datum(pem);
  if (gnutls_x509_crt_list_import2(&list, &count, &data, GNUTLS_X509_FMT_PEM, 0) < 0) return 0;
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
  gnutls_free(list);
  return count;
}

// The first subject common name of a DER certificate, as the bytes it holds; empty when it has
// none. Read from the attribute itself: the DN text of GnuTLS escapes quotes and backslashes.
base::Result<std::string> commonName(const std::vector<unsigned char>& der) {
  gnutls_x509_crt_t crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&crt); rc < 0) {
    return base::fail(fmt::format("parse mTLS peer certificate: {}", gnutls_strerror(rc)));
  }
  const gnutls_datum_t data{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  gnutls_x509_dn_t subject = nullptr;  // owned by crt
  int rc = gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_DER);
  if (rc >= 0) rc = gnutls_x509_crt_get_subject(crt, &subject);
  std::optional<std::string> name;
  // Attribute by attribute, RDN by RDN, until the subject runs out.
  for (int rdn = 0; rc >= 0 && !name; ++rdn) {
    int i = 0;
    gnutls_x509_ava_st ava{};
    while (!name && (rc = gnutls_x509_dn_get_rdn_ava(subject, rdn, i, &ava)) >= 0) {
      const std::string_view oid(reinterpret_cast<const char*>(ava.oid.data), ava.oid.size);
      if (oid.substr(0, oid.find('\0')) == GNUTLS_OID_X520_COMMON_NAME) {
        name.emplace(reinterpret_cast<const char*>(ava.value.data), ava.value.size);
      }
      ++i;
    }
    if (rc == GNUTLS_E_ASN1_ELEMENT_NOT_FOUND && i > 0) rc = 0;  // the next RDN
  }
  gnutls_x509_crt_deinit(crt);
  if (rc < 0 && rc != GNUTLS_E_ASN1_ELEMENT_NOT_FOUND) {
    return base::fail(fmt::format("parse mTLS peer certificate: {}", gnutls_strerror(rc)));
  }
  return name.value_or("");
}

}  // namespace

// ---- Credentials ----

base::Status ConnectCredentials::validate() const {
  return validate(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

base::Status ConnectCredentials::validate(base::Time now) const {
  if (TransferID.empty() || Token.empty() || AgentID.empty() || AgentDataPlaneAddress.empty()) {
    return base::fail("connect credentials are incomplete");
  }
  if (!TokenExpiresAt || *TokenExpiresAt <= now) return base::fail("connect credentials have expired");
  return {};
}

std::string ConnectCredentials::effectiveSourceAgentID() const {
  return SourceAgentID.empty() ? "connect:" + TransferID : SourceAgentID;
}

base::Result<quic::TlsConfig> ConnectCredentials::tlsConfig() const {
  if (CertificatePEM.empty() || PrivateKeyPEM.empty()) {
    return base::fail("connect credentials are missing a client certificate");
  }
  if (AgentCACertificatePEM.empty()) return base::fail("connect credentials are missing the agent's CA certificate");
  if (base::Status pair = checkKeyPair(CertificatePEM, PrivateKeyPEM); !pair) return base::fail(std::move(pair.error()));
  if (countCertificates(AgentCACertificatePEM) == 0) {
    return base::fail("agent CA certificate bundle contains no certificates");
  }
  // The transport allows TLS 1.3 only and trusts nothing but rootsPEM.
  return quic::TlsConfig{.certificatePEM = CertificatePEM,
                         .privateKeyPEM = PrivateKeyPEM,
                         .rootsPEM = AgentCACertificatePEM,
                         .serverName = AgentTLSName,
                         .alpn = std::string(kDataPlaneALPN)};
}

base::Status verifyPeerAgentID(const quic::Connection& connection, std::string_view expected) {
  const auto chain = connection.peerCertificates();
  if (chain.empty()) return base::fail("mTLS peer did not present a certificate");
  auto name = commonName(chain.front());
  if (!name) return base::fail(std::move(name.error()));
  if (*name != expected) {
    return base::fail(fmt::format("mTLS peer identity {} does not match expected agent TLS name {}", base::quote(*name),
                                  base::quote(expected)));
  }
  return {};
}

connectionPoolKey connectionPoolKey::of(const ConnectCredentials& credentials) {
  connectionPoolKey key{credentials.AgentDataPlaneAddress, credentials.AgentTLSName, {}};
  // Cannot fail for SHA-256 over memory.
  (void)gnutls_hash_fast(GNUTLS_DIG_SHA256, credentials.CertificatePEM.data(), credentials.CertificatePEM.size(),
                         key.certFingerprint.data());
  return key;
}

// ---- Timers ----

namespace detail {

TimerThread::TimerThread() : thread([this] { run(); }) {}

TimerThread::~TimerThread() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  changed.notify_all();
  thread.join();
}

TimerThread::Handle TimerThread::schedule(Clock::duration delay, Callback callback) {
  std::lock_guard lock(mu);
  const Handle handle{Clock::now() + delay, ++lastId};
  const bool first = pending.empty() || handle < pending.begin()->first;
  pending.emplace(handle, std::move(callback));
  if (first) changed.notify_all();
  return handle;
}

void TimerThread::cancel(const Handle& handle) {
  Callback dropped;  // destroyed after the lock: it may own what it was to act on
  std::lock_guard lock(mu);
  if (auto it = pending.find(handle); it != pending.end()) {
    dropped = std::move(it->second);
    pending.erase(it);
  }
}

void TimerThread::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    if (pending.empty()) {
      changed.wait(lock);
      continue;
    }
    const auto next = pending.begin();
    if (const auto when = next->first.when; Clock::now() < when) {
      // A copy: cancel() may erase the entry while this waits.
      changed.wait_until(lock, when);
      continue;
    }
    const std::uint64_t id = next->first.id;
    Callback callback = std::move(next->second);
    pending.erase(next);
    lock.unlock();
    callback(id);
    callback = nullptr;
    lock.lock();
  }
}

}  // namespace detail

// ---- Pooled connections ----

pooledConnection::pooledConnection(std::shared_ptr<quic::Connection> conn, connectionPool& pool, connectionPoolKey key)
    : conn(std::move(conn)), pool(pool), key(std::move(key)) {}

base::Result<std::shared_ptr<quic::Stream>> pooledConnection::openStream(const base::Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (closed) return base::fail("pooled connection is closed");
    ++pendingOpens;
    cancelPendingCloseLocked();
  }
  auto stream = conn->openStream(base::withTimeout(ctx, pool.opts.openStreamTimeout));
  // The transport's deadlines cannot fail to be set; a stream past its lifetime fails its next
  // read or write with Kind::DeadlineExceeded.
  if (stream) (*stream)->setDeadline(quic::Clock::now() + pool.opts.streamLifetime);
  std::lock_guard lock(mu);
  --pendingOpens;
  if (stream) {
    ++refCount;
  } else {
    maybeScheduleCloseLocked();
  }
  return stream;
}

void pooledConnection::release() {
  std::lock_guard lock(mu);
  if (closed) return;
  refCount = std::max<std::int64_t>(refCount - 1, 0);
  maybeScheduleCloseLocked();
}

pooledConnection::Usage pooledConnection::usage() const {
  std::lock_guard lock(mu);
  return {refCount, pendingOpens, closed, closeTimer.has_value()};
}

void pooledConnection::maybeScheduleCloseLocked() {
  if (closed || closeTimer || refCount > 0 || pendingOpens > 0) return;
  // The timer holds the connection, so a connection that lost its map entry still closes.
  closeTimer = pool.timers.schedule(pool.opts.idleCloseDelay,
                                    [self = shared_from_this()](std::uint64_t timer) { self->closeIfStillIdle(timer); });
}

void pooledConnection::cancelPendingCloseLocked() {
  if (!closeTimer) return;
  pool.timers.cancel(*closeTimer);
  closeTimer.reset();
}

void pooledConnection::closeIfStillIdle(std::uint64_t timer) {
  {
    std::lock_guard lock(mu);
    if (!closeTimer || closeTimer->id != timer) return;  // cancelled after it was taken to run
    if (closed || refCount > 0 || pendingOpens > 0) return;
    closed = true;
    closeTimer.reset();
  }
  conn->close(kCloseCode, "connect session idle timeout");
  pool.evict(shared_from_this());
}

// ---- The pool ----

connectionPool::connectionPool(ConnectionPoolOptions options) : opts(std::move(options)) {}

connectionPool::~connectionPool() = default;

connectionPool& connectionPool::process() {
  // Never destroyed: streams and timers may still be at work while the process exits.
  static connectionPool* const pool = new connectionPool();
  return *pool;
}

std::shared_ptr<pooledConnection> connectionPool::lookup(const connectionPoolKey& key) {
  std::lock_guard lock(mu);
  auto it = connections.find(key);
  return it == connections.end() ? nullptr : it->second;
}

void connectionPool::store(const std::shared_ptr<pooledConnection>& connection) {
  std::lock_guard lock(mu);
  connections.insert_or_assign(connection->key, connection);
}

void connectionPool::evict(const std::shared_ptr<pooledConnection>& connection) {
  {
    std::lock_guard lock(connection->mu);
    connection->cancelPendingCloseLocked();
  }
  std::lock_guard lock(mu);
  if (auto it = connections.find(connection->key); it != connections.end() && it->second == connection) {
    connections.erase(it);
  }
}

base::Result<AcquiredStream> connectionPool::acquire(const base::Context& ctx, const ConnectCredentials& credentials) {
  const connectionPoolKey key = connectionPoolKey::of(credentials);

  if (auto pooled = lookup(key)) {
    if (auto stream = pooled->openStream(ctx)) return AcquiredStream{std::move(pooled), std::move(*stream)};
    // A connection that cannot open a stream is dead or saturated: take it out and dial afresh.
    evict(pooled);
  }

  auto tls = credentials.tlsConfig();
  if (!tls) return base::fail(std::move(tls.error()).withKind(base::Kind::Permanent));
  auto conn = quic::dial(ctx, credentials.AgentDataPlaneAddress, *tls, opts.transport);
  if (!conn) return base::failWrap("dial agent", std::move(conn.error()));
  if (base::Status identity = verifyPeerAgentID(**conn, credentials.AgentTLSName); !identity) {
    (*conn)->close(kCloseCode, "peer identity mismatch");
    // The agent at this address is not the one the credential names; asking again will not change it.
    return base::fail(std::move(identity.error()).withKind(base::Kind::Permanent));
  }

  auto fresh = std::make_shared<pooledConnection>(std::move(*conn), *this, key);
  store(fresh);
  auto stream = fresh->openStream(ctx);
  if (!stream) {
    fresh->conn->close(kCloseCode, "could not open stream");
    evict(fresh);
    return base::failWrap("open transfer stream", std::move(stream.error()));
  }
  return AcquiredStream{std::move(fresh), std::move(*stream)};
}

base::Result<AcquiredStream> acquire(const base::Context& ctx, const ConnectCredentials& credentials) {
  return connectionPool::process().acquire(ctx, credentials);
}

}  // namespace transfer
