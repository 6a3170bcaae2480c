#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/internal/quic/quic.h"

namespace quic::detail {

// Something the loop drives: it owns a UDP socket and one or more connections.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual int fd() const = 0;
  // The socket is readable.
  virtual void onReadable() = 0;
  // Handles expired timers and writes what is pending; returns the next time it needs the loop,
  // or Clock::time_point::max().
  virtual Clock::time_point service() = 0;
};

// The process's one QUIC thread.
class EventLoop {
 public:
  static EventLoop& instance();

  void add(const std::shared_ptr<Endpoint>& endpoint);
  void remove(const Endpoint* endpoint);
  // Runs fn on the loop thread soon, then services every endpoint.
  void post(std::function<void()> fn);
  // Asks the loop to service every endpoint soon.
  void wake();

 private:
  EventLoop();
  void run();
  // At exit: the loop stops before the TLS library's own teardown frees what a handshake in
  // progress still reads. Waits a bounded time for a loop busy in a callback.
  void stopForExit();

  int epoll_ = -1;
  int eventFd_ = -1;
  // Set by the first wake() since the loop last looked; later ones need no system call.
  std::atomic<bool> wakePending_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::vector<std::shared_ptr<Endpoint>> added_;
  std::vector<const Endpoint*> removed_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
};

// ngtcp2 time: nanoseconds of the steady clock.
std::uint64_t timestamp();
Clock::time_point fromTimestamp(std::uint64_t ts);

}  // namespace quic::detail
