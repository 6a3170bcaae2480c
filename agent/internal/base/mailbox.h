#pragma once

// A queue of one slot: posting never waits, and a value posted while another still waits is
// dropped, so a burst of posts collapses into one pending value.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "agent/internal/base/context.h"

namespace base {

// A Mailbox is a handle: copies share one slot, so a copy can be handed to another thread.
template <class T>
class Mailbox {
 public:
  Mailbox() : state_(std::make_shared<State>()) {}

  // Puts the value in the slot and runs the subscribed callbacks; false, dropping the value, when
  // the slot is already full.
  bool post(T value) const {
    std::unique_lock lk(state_->mu);
    if (state_->value) return false;
    state_->value.emplace(std::move(value));
    state_->posted.notify_all();
    state_->fire(lk, /*once=*/false);
    return true;
  }

  std::optional<T> tryTake() const {
    std::lock_guard lk(state_->mu);
    return takeLocked();
  }

  T take() const {
    std::unique_lock lk(state_->mu);
    state_->posted.wait(lk, [&] { return state_->value.has_value(); });
    return std::move(*takeLocked());
  }

  // Empty when the deadline passes first.
  std::optional<T> takeUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lk(state_->mu);
    state_->posted.wait_until(lk, deadline, [&] { return state_->value.has_value(); });
    return takeLocked();
  }

  // Empty when the signal closes first (a value already waiting is still taken).
  std::optional<T> takeUntil(const Signal& stop) const {
    Subscription onStop = stop.subscribe([state = state_.get()] {
      // Taking the lock orders this wake-up after the waiter's last look at the signal.
      { std::lock_guard lk(state->mu); }
      state->posted.notify_all();
    });
    std::unique_lock lk(state_->mu);
    state_->posted.wait(lk, [&] { return state_->value.has_value() || stop.closed(); });
    auto value = takeLocked();
    lk.unlock();
    return value;  // onStop is reset after the lock is released: its callback takes that lock
  }

  // Runs the callback after every successful post, on the posting thread; it may run on several
  // threads at once.
  Subscription subscribe(std::function<void()> callback) const {
    std::lock_guard lk(state_->mu);
    return state_->addLocked(state_, std::move(callback));
  }

 private:
  struct State : detail::CallbackHub {
    std::optional<T> value;
    std::condition_variable posted;
  };

  std::optional<T> takeLocked() const {
    std::optional<T> value = std::move(state_->value);
    state_->value.reset();
    return value;
  }

  std::shared_ptr<State> state_;
};

// The show-window request queue: a burst of requests collapses into one waiting request.
using RequestSlot = Mailbox<std::monostate>;

}  // namespace base
