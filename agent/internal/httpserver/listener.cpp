/*
 * Splits a "host:port" text into its parts and opens a listening TCP socket on a literal IPv4 or
 * IPv6 address. The two steps are separate: splitting checks only the brackets and colons, while
 * opening checks the port's number and the host. Failures come back as errors that name the
 * address. No name lookup takes place.
 */
#include "agent/internal/httpserver/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace httpserver {

namespace {

base::Error addressError(std::string_view address, std::string_view reason) {
  return base::Error("address " + std::string(address) + ": " + std::string(reason));
}

}  // namespace

// An IPv6 host needs brackets: "[::1]:80" gives ::1 and 80, while "::1:80" has too many colons.
// Host and port may both be empty, as in ":".
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const auto lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return base::fail(addressError(address, "missing port in address"));
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return base::fail(addressError(address, "missing ']' in address"));
    if (close + 1 == address.size()) return base::fail(addressError(address, "missing port in address"));
    // The bracket must be followed directly by the last colon. "[::1]:80:90" has a colon there but
    // not the last one, so it has too many; "[::1]80" has none there, so its port is missing.
    if (close + 1 != lastColon) {
      if (address[close + 1] == ':') return base::fail(addressError(address, "too many colons in address"));
      return base::fail(addressError(address, "missing port in address"));
    }
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return base::fail(addressError(address, "unexpected '[' in address"));
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return base::fail(addressError(address, "too many colons in address"));
    if (host.find('[') != std::string_view::npos) return base::fail(addressError(address, "unexpected '[' in address"));
    if (host.find(']') != std::string_view::npos) return base::fail(addressError(address, "unexpected ']' in address"));
  }
  const std::string_view port = address.substr(lastColon + 1);
  if (port.find(']') != std::string_view::npos) return base::fail(addressError(address, "unexpected ']' in address"));
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

base::Result<Listener> Listener::open(std::string_view host, std::string_view port) {
  // Puts the brackets back around an IPv6 host, so that error texts show the usual form.
  const std::string address = (host.find(':') != std::string_view::npos)
                                  ? "[" + std::string(host) + "]:" + std::string(port)
                                  : std::string(host) + ":" + std::string(port);
  const std::string context = "listen tcp " + address;

  unsigned portNumber = 0;
  // An empty port stays 0, which lets the system choose one.
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    // The whole text must be a number in range: "80x" stops early and 70000 is too large, so both
    // are refused.
    if (ec != std::errc() || end != port.data() + port.size() || portNumber > 65535) {
      return base::fail(base::wrap(context, base::Error("unknown port")));
    }
  }

  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  // An empty host means loopback here, not every interface. "localhost" is mapped to IPv4 loopback
  // without a lookup; other names fail below.
  const std::string hostText(host == "localhost" || host.empty() ? "127.0.0.1" : host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, hostText.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(portNumber));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, hostText.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(portNumber));
    length = sizeof(sockaddr_in6);
  } else {
    return base::fail(base::wrap(context, base::Error("no such host")));
  }

  base::OwnedFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::fail(base::wrap(context + ": socket", base::Error::fromErrno(errno)));
  // Lets a restarted program bind its port again while old connections are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 socket to IPv6, so listening on "::" does not take the IPv4 port as well.
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return base::fail(base::wrap(context + ": bind", base::Error::fromErrno(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return base::fail(base::wrap(context + ": listen", base::Error::fromErrno(errno)));
  }
  // Asks the socket for its port, because with port 0 the number is known only after binding.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  const std::uint16_t boundPort = family == AF_INET
                                      ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return Listener(std::move(fd), boundPort);
}

}  // namespace httpserver
