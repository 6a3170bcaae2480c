/*
 * Runs one background thread that waits in epoll for endpoint sockets, deadlines and an eventfd.
 * Callers queue additions, removals and tasks under mu_ and then wake the thread, which applies
 * those queues itself. A round takes the queues, hands readable sockets to their endpoints, runs
 * the tasks, then services each registered endpoint; the earliest time they return bounds the next
 * wait.
 */
#include "agent/internal/quic/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace quic::detail {

std::uint64_t timestamp() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Values from the signed 64-bit maximum up, such as the UINT64_MAX ngtcp2 reports when no timer is
// set, become time_point::max(). Converted directly, UINT64_MAX would turn into -1 ns, a time long
// past.
Clock::time_point fromTimestamp(std::uint64_t ts) {
  if (ts >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

EventLoop& EventLoop::instance() {
  // Never destroyed: connections may still be closing while the process exits. Handlers of
  // atexit run before shared libraries' destructors, GnuTLS's among them.
  static EventLoop* loop = [] {
    auto* created = new EventLoop();
    std::atexit([] { instance().stopForExit(); });
    return created;
  }();
  return *loop;
}

EventLoop::EventLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  // A null pointer marks the eventfd; endpoints are registered with their own address.
  event.data.ptr = nullptr;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, eventFd_, &event);
  // Started last because run() uses both descriptors.
  std::thread([this] { run(); }).detach();
}

void EventLoop::stopForExit() {
  stopping_.store(true, std::memory_order_release);
  // Written directly because wake() skips the write while its flag is set.
  const std::uint64_t one = 1;
  (void)!::write(eventFd_, &one, sizeof one);
  // Bounds the delay at exit: a loop busy in a handler or task sees stopping_ only after its next
  // epoll wait.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (!stopped_.load(std::memory_order_acquire) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void EventLoop::add(const std::shared_ptr<Endpoint>& endpoint) {
  {
    std::lock_guard lock(mu_);
    added_.push_back(endpoint);
  }
  wake();
}

void EventLoop::remove(const Endpoint* endpoint) {
  {
    std::lock_guard lock(mu_);
    removed_.push_back(endpoint);
  }
  wake();
}

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  wake();
}

void EventLoop::wake() {
  // The caller that turns the flag from false to true writes; others return until run() clears it,
  // so a burst of posts before then costs one write.
  if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  (void)!::write(eventFd_, &one, sizeof one);
}

void EventLoop::run() {
  std::vector<std::function<void()>> tasks;
  Clock::time_point next = Clock::time_point::max();
  epoll_event events[64];
  while (true) {
    // Pacing asks for waits far below a millisecond: wait with nanosecond precision.
    timespec timeout{};
    timespec* wait = nullptr;
    if (next != Clock::time_point::max()) {
      // A time already past gives a zero wait. With 1.5 s left, tv_sec is 1 and tv_nsec
      // 500,000,000; with no deadline, wait stays null and epoll blocks until an event.
      const auto left = std::max(Clock::duration::zero(), std::min<Clock::duration>(next - Clock::now(), std::chrono::seconds(60)));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      wait = &timeout;
    }
    const int n = ::epoll_pwait2(epoll_, events, 64, wait, nullptr);
    if (stopping_.load(std::memory_order_acquire)) {
      stopped_.store(true, std::memory_order_release);
      return;
    }
    // Everything asked for before this point is serviced below.
    wakePending_.store(false, std::memory_order_release);
    {
      std::lock_guard lock(mu_);
      tasks.swap(posted_);
      for (auto& endpoint : added_) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = endpoint.get();
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, endpoint->fd(), &event);
        endpoints_.push_back(endpoint);
      }
      added_.clear();
      // Removals follow additions, so an endpoint added and removed within one round ends up
      // unregistered. The queued pointer is compared, never dereferenced, and an unknown one is
      // ignored.
      for (const Endpoint* gone : removed_) {
        auto it = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const auto& e) { return e.get() == gone; });
        if (it != endpoints_.end()) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, (*it)->fd(), nullptr);
          endpoints_.erase(it);
        }
      }
      removed_.clear();
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        std::uint64_t count = 0;
        (void)!::read(eventFd_, &count, sizeof count);
        continue;
      }
      auto* endpoint = static_cast<Endpoint*>(events[i].data.ptr);
      // Only endpoints still registered: one removed in this round may already be gone.
      if (std::any_of(endpoints_.begin(), endpoints_.end(), [&](const auto& e) { return e.get() == endpoint; })) {
        endpoint->onReadable();
      }
    }
    // Runs without mu_, so a task may itself call post(), add() or remove(); what it queues is
    // left for a later round.
    for (auto& task : tasks) task();
    tasks.clear();
    next = Clock::time_point::max();
    // Servicing may remove endpoints (through remove(), applied next round), so walk a copy.
    const auto current = endpoints_;
    for (const auto& endpoint : current) next = std::min(next, endpoint->service());
  }
}

}  // namespace quic::detail
