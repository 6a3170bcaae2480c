#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/internal/quic/connection.h"

namespace quic {

namespace detail {
namespace {

// A client connection's own UDP socket, connected to the server.
class ClientEndpoint final : public Endpoint {
 public:
  ClientEndpoint(int fd, std::shared_ptr<ConnectionImpl> connection, sockaddr_storage remote, socklen_t remoteLength)
      : fd_(fd), connection_(std::move(connection)), remote_(remote), remoteLength_(remoteLength) {}
  ~ClientEndpoint() override { ::close(fd_); }

  int fd() const override { return fd_; }

  void onReadable() override {
    std::uint8_t buffer[65536];
    for (int i = 0; i < 256; ++i) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;  // drained, or an ICMP error that the handshake timer will answer for
      connection_->receive(buffer, static_cast<std::size_t>(n), reinterpret_cast<sockaddr*>(&remote_), remoteLength_);
    }
  }

  Clock::time_point service() override {
    if (removed_) return Clock::time_point::max();
    const auto next = connection_->service([this](const std::uint8_t* data, std::size_t length) {
      (void)!::send(fd_, data, length, MSG_DONTWAIT);
    });
    if (connection_->finished()) {
      removed_ = true;
      EventLoop::instance().remove(this);
      return Clock::time_point::max();
    }
    return next;
  }

 private:
  int fd_;
  std::shared_ptr<ConnectionImpl> connection_;
  sockaddr_storage remote_;
  socklen_t remoteLength_;
  bool removed_ = false;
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
  const int fd = ::socket(remote->first.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::failWrap("quic: socket", base::Error::fromErrno(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote->first), remote->second) != 0) {
    const int err = errno;
    ::close(fd);
    return base::failWrap("quic: connect " + address, base::Error::fromErrno(err));
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);

  auto connection = std::make_shared<ConnectionImpl>(false, config, *credentials, tls);
  if (auto made = connection->initClient(reinterpret_cast<sockaddr*>(&local), localLength,
                                         reinterpret_cast<const sockaddr*>(&remote->first), remote->second);
      !made) {
    ::close(fd);
    return base::fail(made.error());
  }
  EventLoop::instance().add(std::make_shared<ClientEndpoint>(fd, connection, remote->first, remote->second));
  auto handle = std::make_shared<ConnectionHandle>(connection);
  if (auto ready = connection->waitHandshake(ctx); !ready) return base::fail(ready.error());
  return std::shared_ptr<Connection>(handle);
}

}  // namespace quic
