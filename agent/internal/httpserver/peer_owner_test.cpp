/*
 * Checks the owner lookups against real loopback connections made within the test process, where
 * the expected owner is the process's own effective user. connectPair opens both ends from one
 * thread and LoopbackPair closes them, so the pair's descriptors are released even when a test
 * ends early. The lookups run on the accepted end, as they would in a server.
 */
#include "agent/internal/httpserver/peer_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "agent/internal/httpserver/listener.h"

namespace httpserver {
namespace {

// A connected pair over loopback: the client's socket and the server's accepted end of it.
struct LoopbackPair {
  int client = -1;
  int accepted = -1;
  ~LoopbackPair() {
    if (client >= 0) ::close(client);
    if (accepted >= 0) ::close(accepted);
  }
};

void connectPair(Listener& listener, const std::string& host, LoopbackPair& pair) {
  const bool v6 = host.find(':') != std::string::npos;
  pair.client = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(pair.client, 0);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The listener was opened on port 0, so the port the kernel chose has to be read back before
  // connecting.
  ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // This returns before accept4 runs because the kernel completes the handshake for a listening
  // socket by itself.
  ASSERT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&address), length), 0);
  pair.accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(pair.accepted, 0);
}

TEST(PeerOwner, BothWaysOfAskingFindTheUserWhoConnected) {
  ASSERT_TRUE(peerOwnerSupported());
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto listener = Listener::open(host, "0");
    if (!listener && host == "::1") continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(listener) << listener.error().message();
    LoopbackPair pair;
    connectPair(*listener, host, pair);
    // A failed ASSERT inside connectPair returns only from that helper, so the test has to check
    // for it here.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (auto* lookup : {&peerOwnerFromSocketDiagnostics, &peerOwnerFromSocketTables, &loopbackPeerOwner}) {
      auto owner = lookup(pair.accepted);
      ASSERT_TRUE(owner) << owner.error().message();
      EXPECT_EQ(*owner, ::geteuid());
    }
  }
}

TEST(PeerOwner, ADescriptorThatIsNoConnectionHasNoOwner) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // A pipe end is not a socket, so getsockname already fails in both lookups.
  EXPECT_FALSE(loopbackPeerOwner(pipeEnds[0]));
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  auto listener = Listener::open("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  EXPECT_FALSE(loopbackPeerOwner(listener->fd()));  // listening, no peer
}

TEST(PeerOwner, AClientThatHasGoneIsToldApart) {
  auto listener = Listener::open("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  LoopbackPair pair;
  connectPair(*listener, "127.0.0.1", pair);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ::close(std::exchange(pair.client, -1));
  // The accepted end stays open, so the client's socket lingers half closed with no process
  // holding it, and each lookup must report that as ClosedConnection.
  for (auto* lookup : {&peerOwnerFromSocketDiagnostics, &peerOwnerFromSocketTables, &loopbackPeerOwner}) {
    auto owner = lookup(pair.accepted);
    ASSERT_FALSE(owner) << *owner;
    EXPECT_TRUE(owner.error().is(base::Kind::ClosedConnection)) << owner.error().message();
  }
}

}  // namespace
}  // namespace httpserver
