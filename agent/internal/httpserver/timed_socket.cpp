/*
 * Moves bytes without ever blocking in the read or write itself: transfer tries the call at once
 * and polls only when the socket isn't ready. Each wait ends at the earlier of two limits, the
 * phase's deadline_, which moved bytes push back, and a stall limit counted afresh for every call.
 * startPhase sets both and drops time earned before; unlimited lifts them.
 */
#include "agent/internal/httpserver/timed_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>

namespace httpserver {

namespace {

using Clock = TimedSocket::Clock;

// `from` + `span` without overflowing past the end of time.
Clock::time_point later(Clock::time_point from, Clock::duration span) {
  // Compared by subtraction because the sum itself could overflow, as with the stall_ of
  // duration::max() that unlimited sets.
  if (span >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + span;
}

boost::system::error_code systemError(int number) {
  return {number, boost::asio::error::get_system_category()};
}

}  // namespace

void TimedSocket::startPhase(Clock::duration budget, Clock::duration stall, std::size_t bytesPerSecond) {
  deadline_ = later(Clock::now(), budget);
  stall_ = stall;
  bytesPerSecond_ = bytesPerSecond;
}

void TimedSocket::unlimited() {
  deadline_ = Clock::time_point::max();
  stall_ = Clock::duration::max();
  bytesPerSecond_ = 0;
}

// Consumes nothing; false means a timeout or a failed poll alike.
bool TimedSocket::waitReadable() {
  boost::system::error_code ec;
  return waitReady(POLLIN, later(Clock::now(), stall_), ec);
}

bool TimedSocket::waitReady(short events, Clock::time_point stallEnd, boost::system::error_code& ec) {
  while (true) {
    const auto now = Clock::now();
    const auto end = std::min(deadline_, stallEnd);
    if (now >= end) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    int timeout = -1;
    if (end != Clock::time_point::max()) {
      // Rounded up, as 0.4ms cut to 0 would make the loop spin. A wait beyond 60 seconds is split
      // into several polls.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
      timeout = static_cast<int>(std::min<std::int64_t>(left, 60'000));
    }
    pollfd ready{fd_, events, 0};
    const int n = ::poll(&ready, 1, timeout);
    if (n > 0) return true;  // readable, writable, or an error the next call reports
    if (n < 0 && errno != EINTR) {
      ec = systemError(errno);
      return false;
    }
  }
}

std::size_t TimedSocket::transfer(bool reading, iovec* vectors, std::size_t count, boost::system::error_code& ec) {
  ec = {};
  if (count == 0) return 0;
  // Fixed once, so retries within this call don't extend the wait.
  const auto stallEnd = later(Clock::now(), stall_);
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  while (true) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
    const ssize_t n = reading ? ::recvmsg(fd_, &message, MSG_DONTWAIT)
                              : ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      if (bytesPerSecond_ > 0 && deadline_ != Clock::time_point::max()) {
        // At 64 KiB per second, 32 KiB moved earn half a second.
        const auto earned = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(bytesPerSecond_)));
        deadline_ = later(deadline_, earned);
      }
      return static_cast<std::size_t>(n);
    }
    if (n == 0 && reading) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      ec = systemError(err);
      return 0;
    }
    if (!waitReady(reading ? POLLIN : POLLOUT, stallEnd, ec)) return 0;
  }
}

}  // namespace httpserver
