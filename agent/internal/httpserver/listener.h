#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/base/error.h"
#include "agent/internal/base/owned_fd.h"

namespace httpserver {

// A listening TCP socket. Owns its descriptor.
class Listener {
 public:
  // Binds host:port and listens. host is "localhost" or an IPv4 or IPv6 literal (without
  // brackets); port is decimal, 0 choosing a free one. A taken address fails with
  // Kind::AddressInUse ("listen tcp 127.0.0.1:47812: bind: address already in use").
  static base::Result<Listener> open(std::string_view host, std::string_view port);

  int fd() const { return fd_.get(); }
  std::uint16_t port() const { return port_; }
  // Gives up ownership of the descriptor.
  int release() { return fd_.release(); }

 private:
  Listener(base::OwnedFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

  base::OwnedFd fd_;
  std::uint16_t port_ = 0;
};

// Splits "host:port" or "[ipv6]:port" the usual way; fails for a missing port, too many colons,
// or unbalanced brackets ("address 127.0.0.1: missing port in address").
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace httpserver
