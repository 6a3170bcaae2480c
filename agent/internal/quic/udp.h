#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quic::detail {

// Collects outgoing datagrams and sends runs of equal-sized ones with one system call (UDP
// segmentation offload), falling back to one call per datagram where the kernel refuses.
class UdpBatch {
 public:
  explicit UdpBatch(int fd);
  // dest may be null on a connected socket.
  void add(const std::uint8_t* data, std::size_t length, const sockaddr* dest, socklen_t destLength);
  void flush();

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
  sockaddr_storage dest_{};
  socklen_t destLength_ = 0;
};

// Asks the kernel to hand over coalesced datagrams (UDP generic receive offload) where it can.
void enableReceiveOffload(int fd);

// Readies a new QUIC socket: receive offload, and socket buffers that hold a burst of a fast flow.
// With the system's default (about 200 KiB, some 140 datagrams) a receiver that is a moment late
// loses datagrams, and every loss halves the sender's congestion window.
void prepareSocket(int fd);

// Reads what the socket holds, splitting coalesced datagrams, and hands each datagram on.
void receiveAll(int fd, const std::function<void(const std::uint8_t*, std::size_t, const sockaddr*, socklen_t)>& deliver);

}  // namespace quic::detail
