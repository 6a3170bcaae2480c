#include "agent/internal/quic/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <atomic>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quic::detail {

namespace {

constexpr std::size_t kMaxSegments = 64;
// One offloaded send carries at most 64 KiB of payload; past that the kernel refuses it (EMSGSIZE).
constexpr std::size_t kMaxBatchBytes = 65000;
constexpr std::size_t kMaxDatagram = 1500;
constexpr int kSocketBufferBytes = 8 << 20;
std::atomic<bool> segmentationWorks{true};

void sendOne(int fd, const std::uint8_t* data, std::size_t length, const sockaddr* dest, socklen_t destLength) {
  (void)!::sendto(fd, data, length, MSG_DONTWAIT, dest, destLength);
}

}  // namespace

UdpBatch::UdpBatch(int fd) : fd_(fd) { buffer_.reserve(kMaxSegments * kMaxDatagram); }

void UdpBatch::add(const std::uint8_t* data, std::size_t length, const sockaddr* dest, socklen_t destLength) {
  const bool sameDest = destLength == destLength_ && (destLength == 0 || std::memcmp(&dest_, dest, destLength) == 0);
  if (count_ > 0 && (!sameDest || length > segment_ || count_ == kMaxSegments ||
                     buffer_.size() + length > kMaxBatchBytes)) {
    flush();
  }
  if (count_ == 0) {
    segment_ = length;
    destLength_ = destLength;
    if (destLength > 0) std::memcpy(&dest_, dest, destLength);
  }
  buffer_.insert(buffer_.end(), data, data + length);
  ++count_;
  if (length < segment_) flush();  // a shorter datagram can only end a run
}

void UdpBatch::flush() {
  if (count_ == 0) return;
  const sockaddr* dest = destLength_ > 0 ? reinterpret_cast<const sockaddr*>(&dest_) : nullptr;
  bool sent = false;
  if (count_ > 1 && segmentationWorks.load(std::memory_order_relaxed)) {
    iovec io{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(dest);
    message.msg_namelen = destLength_;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(segment_);
    std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    if (::sendmsg(fd_, &message, MSG_DONTWAIT) >= 0) {
      sent = true;
    } else if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      segmentationWorks.store(false, std::memory_order_relaxed);  // no offload here: send them one by one
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      sent = true;  // a full socket buffer drops the run; QUIC's loss recovery sends it again
    }
    // Any other refusal (EMSGSIZE, say) falls through to sending the datagrams one by one, so a
    // run is never dropped for its shape alone.
  }
  if (!sent) {
    for (std::size_t offset = 0; offset < buffer_.size(); offset += segment_) {
      sendOne(fd_, buffer_.data() + offset, std::min(segment_, buffer_.size() - offset), dest, destLength_);
    }
  }
  buffer_.clear();
  count_ = 0;
}

void enableReceiveOffload(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

void prepareSocket(int fd) {
  enableReceiveOffload(fd);
  // The kernel caps these at what the system allows an unprivileged process (net.core.rmem_max,
  // wmem_max); asking for more than that is not an error.
  const int bytes = kSocketBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void receiveAll(int fd, const std::function<void(const std::uint8_t*, std::size_t, const sockaddr*, socklen_t)>& deliver) {
  static thread_local std::vector<std::uint8_t> buffer(65536);
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) return;
    std::size_t segment = static_cast<std::size_t>(n);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(header), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(n); offset += segment) {
      deliver(buffer.data() + offset, std::min(segment, static_cast<std::size_t>(n) - offset),
              reinterpret_cast<const sockaddr*>(&from), message.msg_namelen);
    }
  }
}

}  // namespace quic::detail
