#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>

namespace httpserver {

// A connected TCP socket whose blocking reads and writes give up, with boost::asio::error::timed_out,
// when the peer keeps them waiting: past the deadline of the current phase, or when one read or
// write makes no progress for the stall limit. A peer that moves bytes earns more time at a
// chosen rate, so large transfers are not cut while slow trickles are. Satisfies Beast's and
// Asio's SyncReadStream and SyncWriteStream. Does not own its descriptor.
class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedSocket(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  // Starts a phase: reads and writes fail once `budget` has passed, except that every
  // `bytesPerSecond` bytes moved (0: none) add one second, and none may wait longer than `stall`.
  void startPhase(Clock::duration budget, Clock::duration stall, std::size_t bytesPerSecond = 0);
  // No limits: reads and writes wait as long as the peer does.
  void unlimited();

  // Waits until bytes (or the end of the stream) can be read; false when the phase's time is up.
  bool waitReadable();

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    iovec vectors[kMaxVectors];
    const std::size_t count = gather(buffers, vectors);
    return transfer(true, vectors, count, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    iovec vectors[kMaxVectors];
    const std::size_t count = gather(buffers, vectors);
    return transfer(false, vectors, count, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr std::size_t kMaxVectors = 16;

  // The first buffers of the sequence; a partial read or write is allowed to leave the rest.
  template <class Buffers>
  static std::size_t gather(const Buffers& buffers, iovec* vectors) {
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxVectors; ++it) {
      const auto buffer = boost::asio::buffer(*it);
      if (buffer.size() == 0) continue;
      vectors[count++] = iovec{const_cast<void*>(static_cast<const void*>(buffer.data())), buffer.size()};
    }
    return count;
  }

  std::size_t transfer(bool reading, iovec* vectors, std::size_t count, boost::system::error_code& ec);
  // Waits for the descriptor to be ready; false (with ec set) at the phase's limits or on error.
  bool waitReady(short events, Clock::time_point stallEnd, boost::system::error_code& ec);

  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration stall_ = Clock::duration::max();
  std::size_t bytesPerSecond_ = 0;
};

}  // namespace httpserver
