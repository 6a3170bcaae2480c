#pragma once

// What a transfer needs to reach its storage agent: the per-transfer credentials that the portal
// issued, the mutual-TLS settings built from them, the check of the agent's identity, and the
// process-wide pool of QUIC connections on which transfer streams are opened.
//
// Connections are shared by every stream that presents the same client certificate to the same
// agent address under the same TLS name, and are closed a few seconds after their last stream is
// released.
//
// Locks: the pool's mutex guards its map only; each connection's mutex guards its counters, flag
// and timer. The two are never held together, and neither is held while dialling or opening a
// stream.

#include <array>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/time.h"
#include "agent/internal/quic/quic.h"

namespace transfer {

// The credential of one transfer, filled from the page's session payload. Held by value; never
// written to disk or sent anywhere but to the agent.
struct ConnectCredentials {
  std::string TransferID;
  std::string Operation;  // "upload" or "download"
  std::string Path;       // relative to the portal root
  bool FolderScoped = false;
  std::string Token;
  std::int64_t ChunkSizeBytes = 0;  // 0 or less: none fixed
  std::optional<base::Time> TokenExpiresAt;
  std::string AgentID;
  std::string AgentDataPlaneAddress;  // host:port, UDP
  std::string AgentTLSName;
  std::string CertificatePEM;  // client certificate, optionally followed by its chain
  std::string PrivateKeyPEM;
  std::string AgentCACertificatePEM;  // the agent's certificate must chain to one of these
  std::string SourceAgentID;

  // Completeness and expiry: "connect credentials are incomplete", "connect credentials have
  // expired" (also when there is no expiry time at all).
  base::Status validate() const;
  base::Status validate(base::Time now) const;

  // SourceAgentID, or "connect:" + TransferID when it is empty.
  std::string effectiveSourceAgentID() const;

  // The client side of mutual TLS: this key pair, these CAs as the only roots, AgentTLSName as the
  // server name, the data plane's ALPN. Checks the PEM texts first, so that a broken credential
  // fails here rather than during a handshake.
  base::Result<quic::TlsConfig> tlsConfig() const;
};

// The agent's leaf certificate must carry `expected` as its subject common name, byte for byte.
base::Status verifyPeerAgentID(const quic::Connection& connection, std::string_view expected);

// Credentials with equal keys share connections.
struct connectionPoolKey {
  std::string address;
  std::string tlsName;
  std::array<unsigned char, 32> certFingerprint{};  // SHA-256 of CertificatePEM exactly as given

  static connectionPoolKey of(const ConnectCredentials& credentials);
  auto operator<=>(const connectionPoolKey&) const = default;
};

class connectionPool;

namespace detail {

// One thread that runs callbacks at their times. Cancelling never waits for a callback that is
// already running, so it may be called under a lock that the callbacks take.
class TimerThread {
 public:
  using Clock = std::chrono::steady_clock;
  struct Handle {
    Clock::time_point when;
    std::uint64_t id = 0;
    auto operator<=>(const Handle&) const = default;
  };

  // Gets the id of its own handle.
  using Callback = std::function<void(std::uint64_t)>;

  TimerThread();
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  Handle schedule(Clock::duration delay, Callback callback);
  // Does nothing when the callback has already been taken to run.
  void cancel(const Handle& handle);

 private:
  void run();

  std::mutex mu;
  std::condition_variable changed;
  std::map<Handle, Callback> pending;
  std::uint64_t lastId = 0;
  bool stopping = false;
  std::thread thread;  // last: starts once the members above exist
};

}  // namespace detail

// One pooled QUIC connection and the streams opened on it.
class pooledConnection : public std::enable_shared_from_this<pooledConnection> {
 public:
  pooledConnection(std::shared_ptr<quic::Connection> conn, connectionPool& pool, connectionPoolKey key);

  // A new bidirectional stream, its read/write deadline set to the pool's stream lifetime. Waits
  // while the agent's stream limit is reached, at most the pool's open timeout. Fails with
  // "pooled connection is closed" once the pool closed it; the transport's errors come back as
  // they are. A success must be matched by one release().
  base::Result<std::shared_ptr<quic::Stream>> openStream(const base::Context& ctx);

  // Gives one stream's hold back; the last one starts the idle-close timer.
  void release();

  // A view of the guarded fields, for diagnostics and tests.
  struct Usage {
    std::int64_t refCount = 0;
    std::int64_t pendingOpens = 0;
    bool closed = false;
    bool closePending = false;  // the idle-close timer is running
  };
  Usage usage() const;

  const std::shared_ptr<quic::Connection> conn;
  connectionPool& pool;
  const connectionPoolKey key;

 private:
  friend class connectionPool;

  // Both expect mu to be held.
  void maybeScheduleCloseLocked();
  void cancelPendingCloseLocked();
  // The idle-close timer's work; `timer` tells a stale firing (cancelled too late) from the
  // current one.
  void closeIfStillIdle(std::uint64_t timer);

  mutable std::mutex mu;
  std::int64_t refCount = 0;
  std::int64_t pendingOpens = 0;
  bool closed = false;
  std::optional<detail::TimerThread::Handle> closeTimer;
};

// A new stream and the pooled connection it was opened on; give it back with
// connection->release().
struct AcquiredStream {
  std::shared_ptr<pooledConnection> connection;
  std::shared_ptr<quic::Stream> stream;
};

// Everything but the idle delay and the two bounds is the data plane's fixed choice; tests shorten
// these.
struct ConnectionPoolOptions {
  std::chrono::milliseconds idleCloseDelay{5'000};
  std::chrono::milliseconds openStreamTimeout{30'000};
  std::chrono::milliseconds streamLifetime{6 * 3'600'000};
  quic::Config transport{};
};

// Pooled QUIC connections by key. Must outlive every connection acquired from it.
class connectionPool {
 public:
  explicit connectionPool(ConnectionPoolOptions options = {});
  ~connectionPool();
  connectionPool(const connectionPool&) = delete;
  connectionPool& operator=(const connectionPool&) = delete;

  // The pool of this process, created on first use and never destroyed.
  static connectionPool& process();

  // A new stream to the credential's agent, on a pooled connection when one works, else on a
  // freshly dialled one (bounded by ctx). Failures: the tlsConfig errors, "dial agent: <cause>",
  // the verifyPeerAgentID errors, "open transfer stream: <cause>".
  base::Result<AcquiredStream> acquire(const base::Context& ctx, const ConnectCredentials& credentials);

  // Takes the connection out of the map, if the map still holds this very connection, and stops
  // its idle-close timer. Streams already open on it go on.
  void evict(const std::shared_ptr<pooledConnection>& connection);

  const ConnectionPoolOptions& options() const { return opts; }

 private:
  friend class pooledConnection;

  std::shared_ptr<pooledConnection> lookup(const connectionPoolKey& key);
  void store(const std::shared_ptr<pooledConnection>& connection);

  const ConnectionPoolOptions opts;
  std::mutex mu;
  std::map<connectionPoolKey, std::shared_ptr<pooledConnection>> connections;
  detail::TimerThread timers;  // last: stopped first, so no timer runs into a destroyed map
};

// acquire on the process's pool.
base::Result<AcquiredStream> acquire(const base::Context& ctx, const ConnectCredentials& credentials);

}  // namespace transfer
