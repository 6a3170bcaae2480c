#pragma once

// A UDP relay on loopback between one client and one server that plays a bad network: it loses,
// delays and reorders datagrams, and can go dark altogether, as a pulled cable or a dead link
// does. The client sends to address(); the relay forwards to the server and back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct NetworkConditions {
  double loss = 0;                     // chance that a datagram is lost, each direction
  std::uint64_t lossyDatagrams = 0;    // lose only among the first this many datagrams (0: all)
  std::chrono::milliseconds delay{0};  // added to every datagram, each direction
  double reorder = 0;                  // chance that a datagram is held back behind later ones
  std::chrono::milliseconds reorderBy{3};
};

class LossyRelay {
 public:
  LossyRelay(int serverPort, NetworkConditions conditions, std::uint32_t seed = 1)
      : conditions_(conditions), random_(seed) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    serverPort_ = serverPort;
    thread_ = std::thread([this] { relay(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // From now on the client's datagrams go to another server, as after a crash and a restart
  // elsewhere: the new one has never heard of the client's connection.
  void retarget(int serverPort) { serverPort_ = serverPort; }
  // While dark, every datagram is lost in both directions.
  void setDark(bool dark) { dark_ = dark; }
  std::uint64_t forwarded() const { return forwarded_; }
  std::uint64_t lost() const { return lost_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    std::uint64_t order;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Pending& other) const { return due != other.due ? due > other.due : order > other.order; }
  };
  // A router's queue, not an unbounded one: past this, datagrams are dropped.
  static constexpr std::size_t kQueueLimit = 20000;

  void relay() {
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in client{};
    std::uint64_t seen = 0;
    while (!stop_) {
      server_.sin_port = htons(static_cast<std::uint16_t>(serverPort_.load()));
      // Sleep until a datagram arrives or the next held one is due, to the microsecond: a rounded
      // wait would either spin or send late.
      std::chrono::nanoseconds wait = std::chrono::milliseconds(20);
      if (!pending_.empty()) wait = std::clamp<std::chrono::nanoseconds>(pending_.top().due - Clock::now(), {}, wait);
      const timespec timeout{0, static_cast<long>(wait.count())};
      pollfd ready{fd_, POLLIN, 0};
      if (::ppoll(&ready, 1, &timeout, nullptr) > 0) {
        // Everything that has arrived, before looking at the clock again.
        for (int batch = 0; batch < 256; ++batch) {
          sockaddr_in from{};
          socklen_t length = sizeof from;
          const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &length);
          if (n <= 0) break;
          const bool fromServer = from.sin_port == server_.sin_port;
          if (!fromServer) client = from;
          const sockaddr_in to = fromServer ? client : server_;
          ++seen;
          const bool lossy = conditions_.lossyDatagrams == 0 || seen <= conditions_.lossyDatagrams;
          if (dark_ || (lossy && chance(conditions_.loss)) || pending_.size() >= kQueueLimit) {
            ++lost_;
            continue;
          }
          const bool heldBack = chance(conditions_.reorder);
          if (conditions_.delay.count() == 0 && !heldBack) {
            send(to, buffer.data(), static_cast<std::size_t>(n));
            continue;
          }
          auto due = Clock::now() + conditions_.delay;
          if (heldBack) due += conditions_.reorderBy;
          pending_.push({due, seen, to, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
        }
      }
      while (!pending_.empty() && pending_.top().due <= Clock::now()) {
        const Pending& next = pending_.top();
        send(next.to, next.bytes.data(), next.bytes.size());
        pending_.pop();
      }
    }
  }

  void send(const sockaddr_in& to, const std::uint8_t* bytes, std::size_t size) {
    ::sendto(fd_, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++forwarded_;
  }

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  NetworkConditions conditions_;
  std::mt19937 random_;
  int fd_ = -1;
  int port_ = 0;
  sockaddr_in server_{};
  std::atomic<int> serverPort_ = 0;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  std::atomic<bool> dark_ = false;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> forwarded_ = 0;
  std::atomic<std::uint64_t> lost_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
