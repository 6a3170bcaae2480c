/*
 * Implements one-shot signals, contexts that cancel their children, and a waiter for several
 * sources, all on one callback registry. Cancelling a context records the error and closes its
 * done signal; closing runs the callbacks its children registered, so cancellation walks down the
 * tree on the cancelling thread. Deadlines enter the same path from a single timer thread. Locks
 * are released before callbacks run and before subscriptions are reset, because a reset can wait
 * for a callback that needs the same lock.
 */
#include "agent/internal/base/context.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace base {

// ---- Subscription and the callback registry ----

void Subscription::reset() noexcept {
  if (id_ == 0) return;
  // A hub that is gone took its callbacks with it; the locked pointer keeps a live one in place
  // until remove() returns.
  if (auto hub = hub_.lock()) hub->remove(id_);
  hub_.reset();
  id_ = 0;
}

namespace detail {

Subscription CallbackHub::addLocked(const std::shared_ptr<CallbackHub>& self,
                                    std::function<void()> callback) {
  // Ids start at 1, since 0 marks an empty Subscription.
  const std::uint64_t id = ++lastId_;
  entries_.push_back(Entry{id, std::move(callback)});
  return Subscription(self, id);
}

bool CallbackHub::running(std::uint64_t id) const {
  return std::any_of(runs_.begin(), runs_.end(), [id](const Run& r) { return r.id == id; });
}

bool CallbackHub::runningElsewhere(std::uint64_t id, std::thread::id self) const {
  return std::any_of(runs_.begin(), runs_.end(),
                     [&](const Run& r) { return r.id == id && r.thread != self; });
}

void CallbackHub::fire(std::unique_lock<std::mutex>& lk, bool once) noexcept {
  const auto self = std::this_thread::get_id();
  // Callbacks are destroyed outside the lock: their captures may take locks of their own.
  std::function<void()> finished;
  auto it = entries_.begin();
  for (;;) {
    while (it != entries_.end() && it->removed) ++it;
    if (it == entries_.end()) break;
    // Claimed under the lock, so another fire() at the same time skips this entry.
    if (once) it->removed = true;
    runs_.push_back(Run{it->id, self});
    lk.unlock();
    finished = nullptr;
    // The entry stays in the list while it has a run, so it needs no lock here.
    it->callback();
    lk.lock();
    runs_.erase(std::find_if(runs_.begin(), runs_.end(),
                             [&](const Run& r) { return r.id == it->id && r.thread == self; }));
    auto done = it++;
    if (done->removed && !running(done->id)) {
      finished = std::move(done->callback);
      entries_.erase(done);
    }
    if (removers_ > 0) runEnded_.notify_all();
  }
  lk.unlock();
}

void CallbackHub::remove(std::uint64_t id) noexcept {
  const auto self = std::this_thread::get_id();
  std::function<void()> removed;
  {
    std::unique_lock lk(mu);
    for (;;) {
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [id](const Entry& e) { return e.id == id; });
      if (it == entries_.end()) break;
      // Marked before the wait, so no new run can start while this thread sleeps.
      it->removed = true;
      if (runningElsewhere(id, self)) {
        ++removers_;
        runEnded_.wait(lk);
        --removers_;
        // Looks the entry up again: the run that ended may have erased it, or another may still be
        // going.
        continue;
      }
      // Called from inside the callback itself: the run erases the entry when it returns.
      if (running(id)) break;
      removed = std::move(it->callback);
      entries_.erase(it);
      break;
    }
  }
}

// ---- Signal ----

struct SignalState : CallbackHub {
  std::atomic<bool> closed{false};
  std::condition_variable closedCv;
};

}  // namespace detail

Signal::Signal() : state_(std::make_shared<detail::SignalState>()) {}

bool Signal::close() {
  std::unique_lock lk(state_->mu);
  if (state_->closed.load(std::memory_order_relaxed)) return false;
  // Stored under mu, so a waiter can't check, miss the change and then sleep; the release pairs
  // with the acquire that closed() does without the lock.
  state_->closed.store(true, std::memory_order_release);
  state_->closedCv.notify_all();
  state_->fire(lk, /*once=*/true);
  return true;
}

bool Signal::closed() const { return state_->closed.load(std::memory_order_acquire); }

void Signal::wait() const {
  if (closed()) return;
  std::unique_lock lk(state_->mu);
  state_->closedCv.wait(lk, [&] { return state_->closed.load(std::memory_order_relaxed); });
}

bool Signal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (closed()) return true;
  std::unique_lock lk(state_->mu);
  return state_->closedCv.wait_until(
      lk, deadline, [&] { return state_->closed.load(std::memory_order_relaxed); });
}

Subscription Signal::subscribe(std::function<void()> callback) const {
  {
    // Check and registration share one lock hold, so a concurrent close() either finds the
    // callback or is seen here; the event can't fall between them.
    std::lock_guard lk(state_->mu);
    if (!state_->closed.load(std::memory_order_relaxed)) {
      return state_->addLocked(state_, std::move(callback));
    }
  }
  callback();
  return {};
}

// ---- Context ----

namespace detail {

struct ContextState {
  using Clock = std::chrono::steady_clock;
  // The id keeps equal deadlines apart as map keys and orders them by registration.
  struct TimerKey {
    Clock::time_point when;
    std::uint64_t id;
    auto operator<=>(const TimerKey&) const = default;
  };

  ContextState(std::shared_ptr<ContextState> parent, std::optional<Clock::time_point> deadline,
               bool cancellable)
      : parent(std::move(parent)), deadline(deadline), cancellable(cancellable) {}
  ~ContextState();

  void cancelWith(Error error);
  std::optional<Error> err() const;

  const std::shared_ptr<ContextState> parent;  // kept so that its deadline still reaches us
  Signal done;
  const std::optional<Clock::time_point> deadline;
  const bool cancellable;

  mutable std::mutex mu;
  std::optional<Error> error;
  Subscription parentSubscription;
  std::optional<TimerKey> timerKey;
};

namespace {

// One process-wide thread fires every context deadline, in deadline order.
class DeadlineTimer {
 public:
  using Key = ContextState::TimerKey;

  static DeadlineTimer& instance() {
    // Never destroyed: contexts may be released during static destruction.
    static auto* timer = new DeadlineTimer;
    return *timer;
  }

  // With the thread due to wake at t=5, adding t=8 sends no notification: it wakes at 5, finds 8
  // and sleeps again. Adding t=3 does wake it.
  Key add(ContextState::Clock::time_point when, std::weak_ptr<ContextState> context) {
    std::lock_guard lk(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    const Key key{when, ++lastId_};
    queue_.emplace(key, std::move(context));
    // The thread need not hear of a deadline after the time it wakes anyway: it looks again then.
    // Deadlines that come and go one after another (a timeout per request) wake it once per
    // period instead of once each.
    if (when < armedUntil_) wake_.notify_one();
    return key;
  }

  void remove(const Key& key) {
    std::lock_guard lk(mu_);
    queue_.erase(key);
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        // A deadline removed while this thread slept leaves it armed until its time.
        if (armedUntil_ != ContextState::Clock::time_point::max() && armedUntil_ > ContextState::Clock::now()) {
          wake_.wait_until(lk, armedUntil_);
        } else {
          armedUntil_ = ContextState::Clock::time_point::max();
          wake_.wait(lk);
        }
        continue;
      }
      const auto first = queue_.begin();
      // A copy: the entry may be erased while this thread sleeps.
      const auto when = first->first.when;
      if (when > ContextState::Clock::now()) {
        armedUntil_ = when;
        wake_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      queue_.erase(first);
      // cancelWith() may call remove(), and so may ~ContextState if the last reference is dropped
      // here; remove() takes mu_.
      lk.unlock();
      if (auto context = weak.lock()) context->cancelWith(deadlineExceededError());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<Key, std::weak_ptr<ContextState>> queue_;
  std::uint64_t lastId_ = 0;
  bool started_ = false;
  // When the thread wakes by itself next: the earliest deadline it saw, or max while it waits
  // for a first one.
  ContextState::Clock::time_point armedUntil_ = ContextState::Clock::time_point::max();
};

}  // namespace

// The first cause wins. The subscription and the timer key are moved out under mu but dropped
// after it is released: the parent's callback takes mu too, and reset() may have to wait for that
// callback.
void ContextState::cancelWith(Error cause) {
  Subscription fromParent;
  std::optional<TimerKey> timer;
  {
    std::lock_guard lk(mu);
    if (error) return;
    error = std::move(cause);
    fromParent = std::move(parentSubscription);
    timer = std::exchange(timerKey, std::nullopt);
  }
  // error is set by now, so whoever sees done closed also finds the reason.
  done.close();
  fromParent.reset();
  if (timer) DeadlineTimer::instance().remove(*timer);
}

std::optional<Error> ContextState::err() const {
  if (!done.closed()) return std::nullopt;
  std::lock_guard lk(mu);
  // done can also be closed through a copy of the handle, without cancelWith(); that reads as a
  // plain cancel.
  return error ? error : cancelledError();
}

// Runs when no strong reference is left, so the parent's callback and the timer can no longer lock
// their weak pointers, and error needs no mu.
ContextState::~ContextState() {
  parentSubscription.reset();
  if (timerKey) DeadlineTimer::instance().remove(*timerKey);
  // Copies of done() may still be waited on.
  if (!done.closed()) {
    error = cancelledError();
    done.close();
  }
}

namespace {

// The parent's callback holds the child weakly, as the child already owns its parent; a strong
// pointer would keep dropped children alive until the parent is cancelled. A parent that is
// already cancelled runs the callback at once, so the child comes back cancelled.
std::shared_ptr<ContextState> makeChild(const std::shared_ptr<ContextState>& parent,
                                        std::optional<ContextState::Clock::time_point> deadline) {
  auto child = std::make_shared<ContextState>(parent, deadline, true);
  if (parent->cancellable) {
    Subscription subscription =
        parent->done.subscribe([weakChild = std::weak_ptr<ContextState>(child)] {
          if (auto c = weakChild.lock()) c->cancelWith(*c->parent->err());
        });
    std::unique_lock lk(child->mu);
    // The child may have been cancelled in between, when there was no stored subscription to drop;
    // the local one then goes at the end of the block, after the unlock.
    if (!child->error) child->parentSubscription = std::move(subscription);
    lk.unlock();
  }
  return child;
}

}  // namespace
}  // namespace detail

Context::Context() : Context(background()) {}

Context Context::background() {
  static const auto state = std::make_shared<detail::ContextState>(nullptr, std::nullopt, false);
  return Context(state);
}

void Context::cancel() {
  // Default-made contexts share the background state, so cancelling it would reach them all.
  if (state_->cancellable) state_->cancelWith(cancelledError());
}

const Signal& Context::done() const { return state_->done; }

std::optional<Error> Context::err() const { return state_->err(); }

std::optional<std::chrono::steady_clock::time_point> Context::deadline() const {
  return state_->deadline;
}

Context withCancel(const Context& parent) {
  return Context(detail::makeChild(parent.state_, parent.state_->deadline));
}

Context withDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline) {
  const auto& inherited = parent.state_->deadline;
  // With a parent due in 5 s and 10 s asked for, the parent fires first and no timer is needed;
  // with 2 s asked for, the child gets its own.
  if (inherited && *inherited <= deadline) return withCancel(parent);

  auto child = detail::makeChild(parent.state_, deadline);
  if (deadline <= std::chrono::steady_clock::now()) {
    child->cancelWith(deadlineExceededError());
    return Context(std::move(child));
  }
  auto key = detail::DeadlineTimer::instance().add(deadline, child);
  std::unique_lock lk(child->mu);
  // The child may have been cancelled since add(), with no timerKey yet to remove; the entry is
  // then dropped below.
  if (!child->error) {
    child->timerKey = key;
    return Context(std::move(child));
  }
  lk.unlock();
  detail::DeadlineTimer::instance().remove(key);
  return Context(std::move(child));
}

// ---- Waiter ----

Waiter::~Waiter() { subscriptions_.clear(); }

// Generations count wake-ups: three before a wait() leave generation_ at 3 and seen_ at 0, so it
// returns at once and sets seen_ to 3, merging them into one.
void Waiter::wake() {
  {
    std::lock_guard lk(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

void Waiter::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return generation_ != seen_; });
  seen_ = generation_;
}

bool Waiter::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [this] { return generation_ != seen_; })) return false;
  seen_ = generation_;
  return true;
}

}  // namespace base
