/*
 * Opens client connections: dial() resolves the address, connects a UDP socket, sets up a
 * ConnectionImpl, gives it to the event loop inside an endpoint and blocks until the handshake
 * ends. The loop drives the endpoint, whose onReadable() feeds datagrams into the connection and
 * whose service() sends what is due and says when to call again. The endpoint takes itself off the
 * loop once the connection is finished.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/internal/base/owned_fd.h"
#include "agent/internal/quic/connection.h"
#include "agent/internal/quic/udp.h"

namespace quic {

namespace detail {
namespace {

// A client connection's own UDP socket, connected to the server.
class ClientEndpoint final : public Endpoint {
 public:
  ClientEndpoint(base::OwnedFd fd, std::shared_ptr<ConnectionImpl> connection, sockaddr_storage remote, socklen_t remoteLength)
      : fd_(std::move(fd)), connection_(std::move(connection)), remote_(remote), remoteLength_(remoteLength) {}
  int fd() const override { return fd_.get(); }

  void onReadable() override {
    // Errors (an ICMP refusal, say) end the read; the handshake timer answers for them.
    receiveAll(fd_.get(), [this](const std::uint8_t* data, std::size_t length, const sockaddr*, socklen_t) {
      // The socket is connected, so datagrams come from the one stored server address and the
      // sender argument can be ignored.
      connection_->receive(data, length, reinterpret_cast<sockaddr*>(&remote_), remoteLength_);
    });
    connection_->notifyWaiters();
  }

  Clock::time_point service() override {
    if (removed_) return Clock::time_point::max();
    const auto next = connection_->service(
        [this](const std::uint8_t* data, std::size_t length) { batch_.add(data, length, nullptr, 0); });
    batch_.flush();
    connection_->notifyWaiters();
    // finished() does not look at a library error still waiting to be sent as a close, so
    // service() must have its turn first.
    if (connection_->finished()) {
      removed_ = true;
      EventLoop::instance().remove(this);
      return Clock::time_point::max();
    }
    return next;
  }

 private:
  base::OwnedFd fd_;
  std::shared_ptr<ConnectionImpl> connection_;
  sockaddr_storage remote_;
  socklen_t remoteLength_;
  bool removed_ = false;
  // Must stay declared after fd_: members are initialised in declaration order, and this one reads
  // fd_.
  UdpBatch batch_{fd_.get()};
};

}  // namespace
}  // namespace detail

base::Result<std::shared_ptr<Connection>> dial(const base::Context& ctx, const std::string& address,
                                               const TlsConfig& tls, const Config& config) {
  using namespace detail;
  auto credentials = Credentials::make(tls, false);
  if (!credentials) return base::fail(credentials.error());
  auto remote = resolveAddress(address);
  if (!remote) return base::fail(remote.error());
  base::OwnedFd fd(::socket(remote->first.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::failWrap("quic: socket", base::Error::fromErrno(errno));
  // On a UDP socket connect() sends nothing: it fixes the peer and makes the system choose the
  // local address, which getsockname() then reads for ngtcp2's path.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote->first), remote->second) != 0) {
    return base::failWrap("quic: connect " + address, base::Error::fromErrno(errno));
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLength);
  prepareSocket(fd.get());

  auto connection = std::make_shared<ConnectionImpl>(false, config, *credentials, tls);
  if (auto made = connection->initClient(reinterpret_cast<sockaddr*>(&local), localLength,
                                         reinterpret_cast<const sockaddr*>(&remote->first), remote->second);
      !made) {
    return base::fail(made.error());
  }
  // Only now may the loop see the connection, because initClient() sets it up without taking its
  // lock.
  EventLoop::instance().add(std::make_shared<ClientEndpoint>(std::move(fd), connection, remote->first, remote->second));
  auto handle = std::make_shared<ConnectionHandle>(connection);
  if (auto ready = connection->waitHandshake(ctx); !ready) return base::fail(ready.error());
  return std::shared_ptr<Connection>(handle);
}

}  // namespace quic
