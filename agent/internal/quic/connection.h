#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "agent/internal/quic/byte_queue.h"
#include "agent/internal/quic/loop.h"
#include "agent/internal/quic/quic.h"
#include "agent/internal/quic/tls.h"

namespace quic::detail {

class ConnectionImpl;

// A stream's buffers and flags, guarded by its connection's mutex.
struct StreamState {
  std::int64_t id = -1;
  // Sending: bytes from sendBase on, kept until acknowledged; sentOffset is what ngtcp2 took.
  ByteQueue sendQueue;
  std::uint64_t sendBase = 0;     // absolute offset of the front of sendQueue
  std::uint64_t sendEnd = 0;      // absolute offset after the last buffered byte
  std::size_t writerNeeds = 0;    // room a blocked writer waits for; 0: no writer waits
  std::uint64_t sentOffset = 0;   // bytes handed to ngtcp2
  bool finRequested = false;
  bool finSent = false;
  bool writeBlocked = false;      // flow control stopped this stream; wait for more credit
  std::optional<base::Error> writeError;
  // Receiving: in-order bytes not yet read.
  ByteQueue recvQueue;
  bool readerWaiting = false;
  bool readerCopying = false;     // a reader copies from recvQueue outside the lock
  bool finReceived = false;
  std::optional<base::Error> readError;
  std::uint64_t consumedPending = 0;  // read bytes whose credit is not yet returned
  bool closed = false;                // ngtcp2 closed the stream
  bool abandoned = false;             // the application closed it
  bool shutdownSent = false;          // the loop told ngtcp2 to abandon it
  Clock::time_point deadline = Clock::time_point::max();
  // The stream's reader and writer wait here, so that news of one stream wakes only its own
  // threads, not every thread waiting on the connection.
  std::condition_variable changed;
  bool wakePending = false;  // listed in the connection's streamsToWake_
};

// Connection state shared by the loop (through ngtcp2 callbacks) and the callers. Every field
// and every ngtcp2 call is under mu.
class ConnectionImpl final {
 public:
  ConnectionImpl(bool server, Config config, std::shared_ptr<Credentials> credentials, TlsConfig tls);
  ~ConnectionImpl();

  // Creation on the loop thread, before the connection is visible to anyone.
  base::Status initClient(const sockaddr* local, socklen_t localLength, const sockaddr* remote,
                          socklen_t remoteLength);
  base::Status initServer(const sockaddr* local, socklen_t localLength, const sockaddr* remote,
                          socklen_t remoteLength, const ngtcp2_pkt_hd& header, const std::vector<std::uint8_t>& resetSecret);

  // Loop side.
  // Feeds one datagram.
  void receive(const std::uint8_t* data, std::size_t length, const sockaddr* remote, socklen_t remoteLength);
  // Timers, pending writes, credit; returns the next time the connection needs servicing.
  Clock::time_point service(const std::function<void(const std::uint8_t*, std::size_t)>& send);
  bool finished() const;
  bool handshakeDone() const;
  // Wakes the callers whose state the loop changed since the last call; one wake-up per batch of
  // datagrams instead of one per packet, and only of the streams concerned.
  void notifyWaiters();
  // The connection ids the peer may use to reach this connection (server side routing).
  std::vector<std::vector<std::uint8_t>> localIds() const;

  // Caller side. Streams keep owner (the application's handle) alive.
  base::Result<std::shared_ptr<Stream>> openStream(const base::Context& ctx, std::shared_ptr<Connection> owner);
  base::Result<std::shared_ptr<Stream>> acceptStream(const base::Context& ctx, std::shared_ptr<Connection> owner);
  void close(std::uint64_t code, std::string_view reason);
  std::vector<std::vector<unsigned char>> peerCertificates() const;
  std::optional<base::Error> closeError() const;
  const base::Signal& done() const { return done_; }
  // Waits for the handshake; the error ends the connection.
  base::Status waitHandshake(const base::Context& ctx);

  // Stream operations (StreamImpl forwards here).
  // Copies the parts into the send buffer, or, with a keeper, holds the keeper instead (see
  // Stream::writeHeld).
  base::Result<std::size_t> streamWrite(StreamState& s, std::span<const std::span<const std::byte>> parts,
                                        const std::shared_ptr<const void>& keeper = nullptr);
  base::Result<std::size_t> streamRead(StreamState& s, std::span<std::byte> buffer);
  base::Status streamCloseWrite(StreamState& s);
  void streamClose(StreamState& s);
  void streamSetDeadline(StreamState& s, Clock::time_point deadline);

  // ngtcp2 callbacks.
  int onRecvStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t length);
  int onAckedStreamData(std::int64_t id, std::uint64_t offset, std::uint64_t length);
  int onStreamOpen(std::int64_t id);
  int onStreamClose(std::int64_t id, std::uint64_t code);
  int onStreamReset(std::int64_t id, std::uint64_t code);
  int onStreamStopSending(std::int64_t id, std::uint64_t code);
  int onHandshakeCompleted();
  int onHandshakeConfirmed();
  int onExtendMaxLocalStreams();
  int onExtendMaxStreamData(std::int64_t id);
  int onStatelessReset();
  int newConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);

  ngtcp2_conn* conn() const { return conn_; }
  ngtcp2_crypto_conn_ref* connRef() { return &connRef_; }

 private:
  static ngtcp2_callbacks callbacks(bool server);
  void setAddresses(const sockaddr* local, socklen_t localLength, const sockaddr* remote, socklen_t remoteLength);
  void failLocked(base::Error error);
  // Marks the stream's waiters, or the connection's (opening, accepting, the handshake), to be
  // woken by the next notifyWaiters().
  void wakeStreamLocked(const std::shared_ptr<StreamState>& stream);
  void wakeConnectionLocked() { wakeConnection_ = true; }
  // True when it stopped at the send quantum with more to send.
  bool writePacketsLocked(std::uint64_t now, const std::function<void(const std::uint8_t*, std::size_t)>& send);
  void writeCloseLocked(std::uint64_t now, const std::function<void(const std::uint8_t*, std::size_t)>& send);
  base::Error errorFromLibrary(int rv, std::string_view what);
  std::shared_ptr<StreamState> streamLocked(std::int64_t id);
  void wakeLoop();
  base::Status waitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const base::Context* ctx,
                          Clock::time_point deadline, const std::function<bool()>& ready);

  const bool server_;
  const Config config_;
  std::shared_ptr<Credentials> credentials_;
  TlsConfig tls_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // connection-wide news: a stream to open or accept, the handshake, the end
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref connRef_{};
  sockaddr_storage local_{};
  socklen_t localLength_ = 0;
  sockaddr_storage remote_{};
  socklen_t remoteLength_ = 0;
  std::vector<std::uint8_t> resetSecret_;
  std::vector<std::vector<std::uint8_t>> localIds_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<StreamState>> readyStreams_;  // writePacketsLocked's list, kept to reuse its memory
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::uint64_t consumedConnection_ = 0;
  bool handshakeDone_ = false;
  bool handshakeConfirmed_ = false;
  Clock::time_point closeRequestedAt_{};
  bool wakeConnection_ = false;
  std::vector<std::shared_ptr<StreamState>> streamsToWake_;
  bool statelessReset_ = false;
  std::optional<base::Error> error_;
  // A local close waiting to be sent by the loop.
  std::optional<std::pair<std::uint64_t, std::string>> closeRequest_;
  // A close this side decided on (a protocol or TLS failure), waiting to be sent.
  std::optional<ngtcp2_connection_close_error> pendingClose_;
  bool closeSent_ = false;
  Clock::time_point drainUntil_ = Clock::time_point::max();
  base::Signal done_;
};

// The application's handle on a connection; dropping the last handle (and every stream) closes it.
class ConnectionHandle final : public Connection, public std::enable_shared_from_this<ConnectionHandle> {
 public:
  explicit ConnectionHandle(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
  ~ConnectionHandle() override { impl_->close(0, ""); }
  base::Result<std::shared_ptr<Stream>> openStream(const base::Context& ctx) override {
    return impl_->openStream(ctx, shared_from_this());
  }
  base::Result<std::shared_ptr<Stream>> acceptStream(const base::Context& ctx) override {
    return impl_->acceptStream(ctx, shared_from_this());
  }
  void close(std::uint64_t code, std::string_view reason) override { impl_->close(code, reason); }
  std::vector<std::vector<unsigned char>> peerCertificates() const override { return impl_->peerCertificates(); }
  std::optional<base::Error> closeError() const override { return impl_->closeError(); }
  const base::Signal& done() const override { return impl_->done(); }

 private:
  std::shared_ptr<ConnectionImpl> impl_;
};

// Resolves "host:port" for UDP.
base::Result<std::pair<sockaddr_storage, socklen_t>> resolveAddress(const std::string& address);

}  // namespace quic::detail
