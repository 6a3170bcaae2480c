/*
 * Serves many QUIC connections over one UDP socket. On the loop thread, each datagram is routed by
 * its destination connection id to a connection, starts a new one, draws a stateless reset or is
 * dropped. service() then sends what is pending, records new ids and queues connections whose
 * handshake is done, and accept() takes them from that queue on the caller's thread. The
 * connection and route maps and closing_ belong to the loop thread and have no lock; ready_ and
 * stopped_ are shared under acceptMu_. Shutdown is therefore posted to the loop, which drops the
 * endpoint once its last connection has finished.
 */
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "agent/internal/base/owned_fd.h"
#include "agent/internal/quic/connection.h"
#include "agent/internal/quic/udp.h"

namespace quic {

namespace detail {
namespace {

// Short-header packets do not state how long their connection id is, so the decoder has to be
// told. This must equal the length of the ids the connections issue, or their packets will not
// find a route.
constexpr std::size_t kServerIdLength = 18;

using ConnectionId = std::vector<std::uint8_t>;

// The secret behind the stateless reset tokens this server hands out. Derived from its private key,
// it survives a restart: a server that crashed and came back can still tell the peers of its old
// connections to give up at once, instead of leaving them to wait for their idle timeout.
std::vector<std::uint8_t> resetSecretFor(const TlsConfig& tls) {
  // 32 bytes is what HMAC-SHA-256 writes. The key's PEM text keys the HMAC, so even reformatting
  // that text changes the secret and with it every token.
  std::vector<std::uint8_t> secret(32);
  constexpr std::string_view kLabel = "quic stateless reset secret";
  if (tls.privateKeyPEM.empty() ||
      gnutls_hmac_fast(GNUTLS_MAC_SHA256, tls.privateKeyPEM.data(), tls.privateKeyPEM.size(), kLabel.data(),
                       kLabel.size(), secret.data()) != 0) {
    // Without a key, or if the HMAC fails, a random secret serves for the life of this endpoint. A
    // restarted server then cannot reset its old connections.
    gnutls_rnd(GNUTLS_RND_RANDOM, secret.data(), secret.size());
  }
  return secret;
}

// The server's UDP socket and every connection it serves, routed by connection id.
class ServerEndpoint final : public Endpoint {
 public:
  // resetSecret_ is computed from the member tls_, since the parameter has been moved from by
  // then. This relies on tls_ being declared before resetSecret_.
  ServerEndpoint(base::OwnedFd fd, sockaddr_storage local, socklen_t localLength, std::shared_ptr<Credentials> credentials,
                 TlsConfig tls, Config config)
      : fd_(std::move(fd)), local_(local), localLength_(localLength), credentials_(std::move(credentials)), tls_(std::move(tls)),
        config_(config), resetSecret_(resetSecretFor(tls_)) {}
  int fd() const override { return fd_.get(); }

  void onReadable() override {
    receiveAll(fd_.get(), [this](const std::uint8_t* data, std::size_t length, const sockaddr* from, socklen_t fromLength) {
      sockaddr_storage remote{};
      std::memcpy(&remote, from, fromLength);
      dispatch(data, length, remote, fromLength);
    });
    // Waiting callers are woken once, after all the datagrams have been handled, not once per
    // packet.
    for (auto& [connection, state] : connections_) connection->notifyWaiters();
  }

  Clock::time_point service() override {
    auto next = Clock::time_point::max();
    // The iterator advances in the body, because a finished connection is erased during the walk.
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto& [connection, state] = *it;
      const auto remote = state.remote;
      const auto remoteLength = state.remoteLength;
      next = std::min(next, connection->service([&](const std::uint8_t* data, std::size_t length) {
        batch_.add(data, length, reinterpret_cast<const sockaddr*>(&remote), remoteLength);
      }));
      // Flushed in each turn, while remote is still in scope, so this connection's datagrams do
      // not wait for the others to be serviced.
      batch_.flush();
      connection->notifyWaiters();
      // A connection can gain ids as it runs, and the peer may switch to any of them. emplace
      // leaves ids that are already routed untouched.
      for (auto& id : connection->localIds()) routes_.emplace(id, connection);
      // Announced once, and only after the handshake, so accept() does not hand out a connection
      // that is still being set up.
      if (!state.announced && connection->handshakeDone()) {
        state.announced = true;
        announce(connection);
      }
      if (connection->finished()) {
        // Every route holds a shared_ptr to its connection. One left behind would keep the
        // finished connection alive and go on feeding it packets.
        for (auto route = routes_.begin(); route != routes_.end();) {
          route = route->second == connection ? routes_.erase(route) : std::next(route);
        }
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // The endpoint stays in the loop until its last connection has finished, so that their closing
    // packets still get sent. removed_ keeps a later call from removing it twice.
    if (closing_ && connections_.empty() && !removed_) {
      removed_ = true;
      EventLoop::instance().remove(this);
    }
    return next;
  }

  // Caller side.
  base::Result<std::shared_ptr<Connection>> accept(const base::Context& ctx) {
    // Takes the mutex before notifying, so a cancellation cannot slip in between the predicate's
    // check and the wait and be missed. Being declared before the lock, the subscription is
    // destroyed after the mutex has been released.
    auto wake = ctx.done().subscribe([this] {
      std::lock_guard lock(acceptMu_);
      acceptReady_.notify_all();
    });
    std::unique_lock lock(acceptMu_);
    acceptReady_.wait(lock, [&] { return !ready_.empty() || stopped_ || ctx.done().closed(); });
    // A queued connection wins over a cancelled context. After stop() the queue is empty, so
    // callers get the closed error.
    if (!ready_.empty()) {
      auto connection = ready_.front();
      ready_.pop_front();
      return connection;
    }
    if (stopped_) return base::fail(base::Error("quic: server closed").withKind(base::Kind::ClosedConnection));
    return base::fail(ctx.err().value_or(base::cancelledError()));
  }

  void stop() {
    {
      std::lock_guard lock(acceptMu_);
      // Makes repeated calls harmless; ServerImpl's destructor calls this again after an explicit
      // close().
      if (stopped_) return;
      stopped_ = true;
      ready_.clear();
      acceptReady_.notify_all();
    }
    // The maps belong to the loop thread, so the closing runs there. keep holds the endpoint alive
    // until then, even if the Server is gone.
    EventLoop::instance().post([this, keep = keepAlive_.lock()] {
      closing_ = true;
      for (auto& [connection, state] : connections_) connection->close(0, "server closed");
    });
  }

  // The endpoint's reference to itself, set by listen(). It is weak because a shared_ptr here
  // would keep the endpoint from ever being freed.
  std::weak_ptr<ServerEndpoint> keepAlive_;

 private:
  struct PeerState {
    sockaddr_storage remote{};
    socklen_t remoteLength = 0;
    bool announced = false;
  };

  void announce(const std::shared_ptr<ConnectionImpl>& connection) {
    std::lock_guard lock(acceptMu_);
    // stop() may have run while the handshake was finishing. Such a connection is closed here
    // instead of joining a queue nobody will read.
    if (stopped_) {
      connection->close(0, "server closed");
      return;
    }
    ready_.push_back(std::make_shared<ConnectionHandle>(connection));
    acceptReady_.notify_all();
  }

  void dispatch(const std::uint8_t* data, std::size_t length, const sockaddr_storage& remote, socklen_t remoteLength) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data, length, kServerIdLength) != 0) return;
    const ConnectionId id(vc.dcid, vc.dcid + vc.dcidlen);
    if (auto route = routes_.find(id); route != routes_.end()) {
      route->second->receive(data, length, reinterpret_cast<const sockaddr*>(&remote), remoteLength);
      return;
    }
    // Checked after the route lookup: while closing, existing connections still receive packets,
    // but no new ones start.
    if (closing_) return;
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data, length) != 0) {
      // A clear top bit marks a short header, which belongs to an established connection this
      // server does not know. Long-header packets that cannot start a connection are dropped
      // without an answer.
      if ((data[0] & 0x80) == 0) sendStatelessReset(id, length, remote, remoteLength);
      return;
    }
    auto connection = std::make_shared<ConnectionImpl>(true, config_, credentials_, tls_);
    if (!connection->initServer(reinterpret_cast<const sockaddr*>(&local_), localLength_,
                                reinterpret_cast<const sockaddr*>(&remote), remoteLength, header, resetSecret_)) {
      return;
    }
    connections_.emplace(connection, PeerState{remote, remoteLength, false});
    // Ids are routed before the first packet is handled, so the packets that follow reach this
    // connection instead of starting another.
    for (auto& localId : connection->localIds()) routes_.emplace(localId, connection);
    connection->receive(data, length, reinterpret_cast<const sockaddr*>(&remote), remoteLength);
  }

  // Tells a peer that this server has no state for its connection any more.
  void sendStatelessReset(const ConnectionId& id, std::size_t receivedLength, const sockaddr_storage& remote,
                          socklen_t remoteLength) {
    // A reset must be shorter than the packet it answers, or two servers could bounce resets
    // forever. The client's keep-alive pings are about 40 bytes, and an idle client sends nothing
    // else, so the reset shrinks to one byte under the packet, down to the least the format allows.
    constexpr std::size_t kMaxRandomLength = 24;
    constexpr std::size_t kFixedLength = 1 + NGTCP2_STATELESS_RESET_TOKENLEN;
    // The fixed part is 17 bytes and the format needs at least 5 random ones, so packets of 22
    // bytes or less get no answer.
    if (id.size() != kServerIdLength || receivedLength <= kFixedLength + NGTCP2_MIN_STATELESS_RESET_RANDLEN) return;
    // For a 40-byte ping this gives min(24, 40 - 1 - 17) = 22 random bytes and a reset of at most
    // 39. A 1200-byte packet gets the full 24.
    const std::size_t randomLength = std::min(kMaxRandomLength, receivedLength - 1 - kFixedLength);
    ngtcp2_cid cid{};
    cid.datalen = id.size();
    std::memcpy(cid.data, id.data(), id.size());
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    // The token depends only on the secret and the id, so it can be recomputed without any record
    // of the connection.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_.data(), resetSecret_.size(), &cid) != 0) return;
    std::uint8_t random[kMaxRandomLength];
    gnutls_rnd(GNUTLS_RND_NONCE, random, randomLength);
    std::uint8_t packet[64];
    const auto n = ngtcp2_pkt_write_stateless_reset(packet, sizeof packet, token, random, randomLength);
    if (n > 0) {
      (void)!::sendto(fd_.get(), packet, static_cast<std::size_t>(n), MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(&remote), remoteLength);
    }
  }

  base::OwnedFd fd_;
  sockaddr_storage local_;
  socklen_t localLength_;
  std::shared_ptr<Credentials> credentials_;
  TlsConfig tls_;
  Config config_;
  std::vector<std::uint8_t> resetSecret_;
  std::map<std::shared_ptr<ConnectionImpl>, PeerState> connections_;
  std::map<ConnectionId, std::shared_ptr<ConnectionImpl>> routes_;
  bool closing_ = false;
  bool removed_ = false;
  // Initialized from fd_, so it has to be declared after it.
  UdpBatch batch_{fd_.get()};

  std::mutex acceptMu_;
  std::condition_variable acceptReady_;
  std::deque<std::shared_ptr<Connection>> ready_;
  bool stopped_ = false;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(std::shared_ptr<ServerEndpoint> endpoint, std::uint16_t port) : endpoint_(std::move(endpoint)), port_(port) {}
  // Dropping the Server closes it. The loop was given the endpoint as a shared_ptr too, so the
  // connections can wind down after this object is gone.
  ~ServerImpl() override { close(); }
  std::uint16_t port() const override { return port_; }
  base::Result<std::shared_ptr<Connection>> accept(const base::Context& ctx) override { return endpoint_->accept(ctx); }
  void close() override { endpoint_->stop(); }

 private:
  std::shared_ptr<ServerEndpoint> endpoint_;
  std::uint16_t port_;
};

}  // namespace
}  // namespace detail

base::Result<std::unique_ptr<Server>> listen(const std::string& address, const TlsConfig& tls, const Config& config) {
  using namespace detail;
  auto credentials = Credentials::make(tls, true);
  if (!credentials) return base::fail(credentials.error());
  auto local = resolveAddress(address);
  if (!local) return base::fail(local.error());
  base::OwnedFd fd(::socket(local->first.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::failWrap("quic: socket", base::Error::fromErrno(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local->first), local->second) != 0) {
    return base::failWrap("quic: listen udp " + address, base::Error::fromErrno(errno));
  }
  // Reads the address back after bind(), because a requested port of 0 has been replaced by a real
  // one. The result is also the local address given to each new connection.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  prepareSocket(fd.get());
  const std::uint16_t port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  auto endpoint = std::make_shared<ServerEndpoint>(std::move(fd), bound, boundLength, *credentials, tls, config);
  // Has to be set before anyone can call stop(), whose posted work locks this pointer to keep the
  // endpoint alive.
  endpoint->keepAlive_ = endpoint;
  EventLoop::instance().add(endpoint);
  return std::unique_ptr<Server>(std::make_unique<ServerImpl>(endpoint, port));
}

}  // namespace quic
