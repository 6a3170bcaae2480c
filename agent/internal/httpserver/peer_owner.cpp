/*
 * Finds the user id behind a loopback TCP connection by looking up the client's socket, not our
 * own. Each lookup first reads both addresses of the accepted descriptor and then searches with
 * them swapped, since what is the peer's end to us is the client socket's own end.
 * loopbackPeerOwner asks netlink first and reads the /proc table only if that fails for a reason
 * other than a departed client. Outside Linux the lookups fail with one fixed message and
 * peerOwnerSupported returns false.
 */
#include "agent/internal/httpserver/peer_owner.h"

#include "agent/internal/base/owned_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#endif

namespace httpserver {

#if defined(__linux__)

namespace {

// Both ends of the connection as this process sees them: `local` is ours, `peer` the client's.
struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  int family = 0;
};

// Fails unless both ends are IPv4 or both are IPv6, so callers can treat a family other than
// AF_INET as IPv6.
base::Result<Ends> connectionEnds(int fd) {
  Ends ends;
  socklen_t localLength = sizeof ends.local;
  socklen_t peerLength = sizeof ends.peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &localLength) != 0) {
    return base::failWrap("getsockname", base::Error::fromErrno(errno));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &peerLength) != 0) {
    // errno is saved at once, since the calls that build the error could overwrite it before the
    // ENOTCONN test.
    const int err = errno;
    base::Error error = base::wrap("getpeername", base::Error::fromErrno(err));
    // The client has already gone: there is nobody left to ask about.
    if (err == ENOTCONN) error.withKind(base::Kind::ClosedConnection);
    return base::fail(std::move(error));
  }
  ends.family = ends.local.ss_family;
  if (ends.family != ends.peer.ss_family || (ends.family != AF_INET && ends.family != AF_INET6)) {
    return base::fail("the connection is not over TCP/IP");
  }
  return ends;
}

// The port stays in network byte order, as the diagnostics request wants it; the table lookup
// converts it with ntohs.
std::uint16_t portOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

// The address as the kernel's diagnostics and tables hold it: four 32-bit words in network order.
void addressWords(const sockaddr_storage& address, std::uint32_t words[4]) {
  // Zeroing first leaves the last three words at zero for IPv4, which fills only the first; the
  // 16-byte comparison of the reply relies on this.
  std::memset(words, 0, 4 * sizeof(std::uint32_t));
  if (address.ss_family == AF_INET) {
    words[0] = reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr;
  } else {
    std::memcpy(words, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  }
}

// The client closed its socket and the kernel keeps only what TCP's ending needs: a socket that no
// process holds any more (no inode), past ESTABLISHED. Its owner is no longer recorded.
constexpr unsigned kEstablished = 1;
// Both conditions are needed: a socket still in ESTABLISHED is reported with its uid whatever its
// inode, and one past that state which a process still holds has an inode and a recorded owner.
bool clientHasGone(unsigned state, unsigned long inode) { return state != kEstablished && inode == 0; }

base::Error clientGoneError() {
  return base::Error("the client closed its connection").withKind(base::Kind::ClosedConnection);
}

}  // namespace

bool peerOwnerSupported() { return true; }

base::Result<uid_t> peerOwnerFromSocketDiagnostics(int fd) {
  auto ends = connectionEnds(fd);
  if (!ends) return base::fail(ends.error());

  const base::OwnedFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return base::failWrap("open socket diagnostics", base::Error::fromErrno(errno));

  // One exact lookup: the socket whose own end is the peer's address and port and whose other end
  // is ours, which is the client's socket.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // The length covers header and payload, which lie back to back in the struct as netlink expects.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(ends->family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All states are asked for, so a client socket that is already closing is still found and can be
  // told from one that does not exist.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = portOf(ends->peer);
  message.request.id.idiag_dport = portOf(ends->local);
  addressWords(ends->peer, message.request.id.idiag_src);
  addressWords(ends->local, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::failWrap("ask socket diagnostics", base::Error::fromErrno(errno));
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t received;
  // A signal may interrupt the wait before the answer arrives; the request is already sent, so
  // only the read is repeated.
  do {
    received = ::recv(diag.get(), answer, sizeof answer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return base::failWrap("read socket diagnostics", base::Error::fromErrno(errno));

  auto remaining = static_cast<unsigned>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // The kernel reports a failed lookup as a negative errno, so -2 becomes 2, ENOENT.
      return base::failWrap("socket diagnostics", base::Error::fromErrno(-error->error));
    }
    // A message too short to hold an inet_diag_msg is skipped before its fields are read.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The reply is matched against the request, both in network order, before its uid is used.
    if (found->id.idiag_sport == message.request.id.idiag_sport &&
        found->id.idiag_dport == message.request.id.idiag_dport &&
        std::memcmp(found->id.idiag_src, message.request.id.idiag_src, 16) == 0) {
      if (clientHasGone(found->idiag_state, found->idiag_inode)) return base::fail(clientGoneError());
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
  return base::fail("socket diagnostics did not find the connecting socket");
}

base::Result<uid_t> peerOwnerFromSocketTables(int fd) {
  auto ends = connectionEnds(fd);
  if (!ends) return base::fail(ends.error());

  // The tables print each address word as the kernel holds it, then the port in host order.
  const auto endText = [&](const sockaddr_storage& address) {
    std::uint32_t words[4];
    addressWords(address, words);
    const auto port = ntohs(portOf(address));
    if (address.ss_family == AF_INET) return fmt::format("{:08X}:{:04X}", words[0], port);
    return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3], port);
  };
  const std::string wantedOwnEnd = endText(ends->peer);
  const std::string wantedOtherEnd = endText(ends->local);

  const char* table = ends->family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return base::fail(fmt::format("could not read {}", table));
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, ownEnd, otherEnd, state, queues, timer, retransmits;
    uid_t uid = 0;
    unsigned long timeout = 0, inode = 0;
    // The columns before uid must be read to reach it; a line that does not parse as far as the
    // inode is passed over.
    if (!(fields >> slot >> ownEnd >> otherEnd >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    // Our accepted socket is listed too, with the ends the other way round; requiring the client's
    // address in the first of the two columns picks the client's line.
    if (ownEnd != wantedOwnEnd || otherEnd != wantedOtherEnd) continue;
    // The state column is hexadecimal, "01" being ESTABLISHED.
    unsigned stateNumber = 0;
    (void)std::from_chars(state.data(), state.data() + state.size(), stateNumber, 16);
    if (clientHasGone(stateNumber, inode)) return base::fail(clientGoneError());
    return uid;
  }
  return base::fail(fmt::format("{} does not list the connecting socket", table));
}

base::Result<uid_t> loopbackPeerOwner(int fd) {
  auto owner = peerOwnerFromSocketDiagnostics(fd);
  if (owner) return owner;
  // A departed client is a final answer, so the tables are not asked.
  if (owner.error().is(base::Kind::ClosedConnection)) return base::fail(std::move(owner.error()));
  auto fromTables = peerOwnerFromSocketTables(fd);
  if (fromTables) return fromTables;
  return base::fail(base::Error(owner.error().message() + "; " + fromTables.error().message()));
}

#else

bool peerOwnerSupported() { return false; }

base::Result<uid_t> peerOwnerFromSocketDiagnostics(int) {
  return base::fail("this platform cannot tell who owns a loopback connection");
}
base::Result<uid_t> peerOwnerFromSocketTables(int fd) { return peerOwnerFromSocketDiagnostics(fd); }
base::Result<uid_t> loopbackPeerOwner(int fd) { return peerOwnerFromSocketDiagnostics(fd); }

#endif

}  // namespace httpserver
