#pragma once

// Cancellation and waiting: a one-shot Signal, a cancellable Context with deadlines and parents,
// and a Waiter that sleeps until the first of several Signals or Mailboxes fires.
//
// Everything that can be waited on offers subscribe(callback); waiting on several things at once is
// a Waiter whose callbacks all poke one condition variable, never polling.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"

namespace base {

namespace detail {
class CallbackHub;
struct SignalState;
struct ContextState;
}  // namespace detail

// The registration of a callback. Destroying or resetting it unregisters the callback; when the
// callback is running on another thread at that moment, it waits for it to return, so a callback
// never runs after its Subscription is gone. (Resetting from inside the callback itself does not
// wait.) Do not reset it while holding a lock that the callback takes.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::CallbackHub> hub, std::uint64_t id)
      : hub_(std::move(hub)), id_(id) {}
  Subscription(Subscription&& other) noexcept
      : hub_(std::move(other.hub_)), id_(std::exchange(other.id_, 0)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      hub_ = std::move(other.hub_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() noexcept;

 private:
  std::weak_ptr<detail::CallbackHub> hub_;
  std::uint64_t id_ = 0;
};

// A one-shot event. A Signal is a handle: copies share one state, so a copy can be handed to
// another thread and closing any copy closes them all.
class Signal {
 public:
  Signal();  // a new, open signal

  // Closes the signal, wakes every waiter and runs every callback once. Only the first call does
  // anything; it returns true, later calls return false.
  bool close();
  bool closed() const;

  void wait() const;
  // True when the signal is closed, false when the time ran out first.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    return waitUntil(std::chrono::steady_clock::now() +
                     std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  }

  // Runs the callback once when the signal closes, on the closing thread; when the signal is
  // already closed, runs it at once on this thread and returns an empty Subscription.
  Subscription subscribe(std::function<void()> callback) const;

 private:
  std::shared_ptr<detail::SignalState> state_;
};

// A cancellable context after Go's: cancelled by cancel(), by its deadline or by its parent's
// cancellation. Copies share one state. Cancelling, or dropping the last copy, releases the
// context: it is unregistered from its parent and from the deadline timer, and its done() signal
// closes.
// A child keeps its parent alive, so a parent's deadline still reaches children whose parent handle
// was dropped. Deadlines are kept by one shared timer thread; callbacks on done() of a context
// whose deadline passed run there, so they must be short and never block.
class Context {
 public:
  Context();  // the background context
  // Never cancelled, no deadline; the root of every other context.
  static Context background();

  // Cancels with "context canceled". A no-op on the background context or once cancelled.
  void cancel();

  // Closes when the context is cancelled for any reason.
  const Signal& done() const;
  // Empty while done() is open; afterwards why: cancelledError() or deadlineExceededError(), or
  // the error of the parent that cancelled it.
  std::optional<Error> err() const;
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  friend Context withCancel(const Context& parent);
  friend Context withDeadline(const Context& parent,
                              std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<detail::ContextState> state_;
};

Context withCancel(const Context& parent);
// The child's deadline is the earlier of the given one and its parent's.
Context withDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
template <class Rep, class Period>
Context withTimeout(const Context& parent, std::chrono::duration<Rep, Period> timeout) {
  return withDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
}

// Sleeps until the first of several sources fires. A source is anything with
// subscribe(std::function<void()>) -> Subscription: Signal, Mailbox, Context (its done()).
//
// wait() returns once any source fired since the previous wait() returned (or since the source
// was added), so the loop "check every source, then wait()" never misses an event; it may wake
// once more than needed. One thread waits; sources fire from any thread.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  template <class Source>
  void add(const Source& source) {
    subscriptions_.push_back(source.subscribe([this] { wake(); }));
  }
  void add(const Context& context) { add(context.done()); }

  void wait();
  // True when woken by a source, false when the time ran out first.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  void wake();

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::uint64_t seen_ = 0;
  // Last, so that the subscriptions go first and no callback runs into a destroyed member.
  std::vector<Subscription> subscriptions_;
};

namespace detail {

// The callback registry behind Signal and Mailbox. Its mutex also guards the owner's own state, so
// that "look at the state, then subscribe" and "change the state, then fire" are atomic.
class CallbackHub {
 public:
  mutable std::mutex mu;

  // Registers a callback; the caller holds mu.
  Subscription addLocked(const std::shared_ptr<CallbackHub>& self, std::function<void()> callback);
  // Runs every registered callback once, releasing lk around each call; once: each callback is
  // unregistered as it runs. Called with lk holding mu; returns with lk released.
  void fire(std::unique_lock<std::mutex>& lk, bool once) noexcept;
  // See Subscription::reset.
  void remove(std::uint64_t id) noexcept;

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void()> callback;
    bool removed = false;  // unregistered or (one-shot) already claimed; erased when idle
  };
  struct Run {
    std::uint64_t id;
    std::thread::id thread;
  };

  bool runningElsewhere(std::uint64_t id, std::thread::id self) const;
  bool running(std::uint64_t id) const;

  std::list<Entry> entries_;  // stable addresses: a running entry is read without the lock
  std::vector<Run> runs_;     // callbacks running right now
  std::uint64_t lastId_ = 0;
  int removers_ = 0;  // threads waiting in remove() for a run to end
  std::condition_variable runEnded_;
};

}  // namespace detail

}  // namespace base
