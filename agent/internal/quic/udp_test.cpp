#include "agent/internal/quic/udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <numeric>

namespace quic::detail {
namespace {

int boundSocket(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

// Every datagram put into a batch arrives whole and in order, whatever the run lengths: full
// runs past the offload's 64 KiB, runs ended by a shorter datagram, single datagrams.
TEST(UdpBatch, EveryDatagramArrivesWholeAndInOrder) {
  sockaddr_in receiverAddress{}, senderAddress{};
  const int receiver = boundSocket(receiverAddress);
  const int sender = boundSocket(senderAddress);
  enableReceiveOffload(receiver);

  std::vector<std::size_t> sizes(100, 1452);  // more than one offloaded send can carry
  sizes[63] = 700;                            // a short one in the middle ends a run
  sizes.push_back(1200);
  sizes.push_back(1452);
  UdpBatch batch(sender);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> datagram(sizes[i], static_cast<std::uint8_t>(i));
    batch.add(datagram.data(), datagram.size(), reinterpret_cast<sockaddr*>(&receiverAddress), sizeof receiverAddress);
  }
  batch.flush();

  std::vector<std::pair<std::size_t, std::uint8_t>> received;
  pollfd p{receiver, POLLIN, 0};
  while (received.size() < sizes.size() && ::poll(&p, 1, 2000) > 0) {
    receiveAll(receiver, [&](const std::uint8_t* data, std::size_t length, const sockaddr*, socklen_t) {
      received.emplace_back(length, data[0]);
    });
  }
  ASSERT_EQ(received.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(received[i].first, sizes[i]) << i;
    EXPECT_EQ(received[i].second, static_cast<std::uint8_t>(i)) << i;
  }
  ::close(receiver);
  ::close(sender);
}

}  // namespace
}  // namespace quic::detail
