/*
 * Exercises one-shot signals, the contexts that expose one as their done signal, and the waiter
 * that sleeps on several sources at once. Closing a signal wakes blocked threads and runs
 * subscribed callbacks; a context closes its signal on cancel, on deadline or when its last copy
 * goes, and passes the end down to its children. The tests use real threads and the real steady
 * clock. One-hour timeouts stand for "must not be reached", while millisecond ones are meant to
 * expire.
 */
#include "agent/internal/base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/internal/base/mailbox.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Signal ----

TEST(SignalTest, CloseWakesEveryWaiterAndOnlyTheFirstCloseCounts) {
  Signal signal;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    // Each thread captures its own copy of the signal, so waking them all through yet another copy
    // shows that copies share one state. A thread that starts after the close returns at once, so
    // no start-up handshake is needed.
    waiters.emplace_back([signal, &woken, i] {
      if (i % 2 == 0) {
        signal.wait();
      } else {
        EXPECT_TRUE(signal.waitUntil(Clock::now() + 1h));
      }
      ++woken;
    });
  }
  Signal copy = signal;
  EXPECT_TRUE(copy.close());
  EXPECT_FALSE(signal.close());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 8);
  EXPECT_TRUE(signal.closed());
}

TEST(SignalTest, WaitUntilTimesOutOnAnOpenSignal) {
  Signal signal;
  // Taken before the wait, so the later comparison fails if the wait returns early, however slowly
  // the test runs.
  const auto deadline = Clock::now() + 5ms;
  EXPECT_FALSE(signal.waitUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_FALSE(signal.waitFor(1ms));
  signal.close();
  EXPECT_TRUE(signal.waitFor(1h));
}

TEST(SignalTest, CallbacksRunOnceOnCloseAndAtOnceAfterIt) {
  Signal signal;
  int before = 0;
  Subscription first = signal.subscribe([&] { ++before; });
  Subscription second = signal.subscribe([&] { ++before; });
  signal.close();
  signal.close();
  EXPECT_EQ(before, 2);

  // A default-constructed id belongs to no thread, so the match below proves both that the
  // callback ran before subscribe returned and that it ran on the subscribing thread.
  std::thread::id ranOn;
  Subscription late = signal.subscribe([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(SignalTest, CallbackMayUseTheSignalItRunsFor) {
  // The signal's lock is not held during callbacks, so these calls would deadlock otherwise.
  Signal signal;
  bool nestedRan = false;
  // Lives outside the callback so that the subscription made inside it outlasts the callback's
  // return.
  Subscription nested;
  Subscription outer = signal.subscribe([&] {
    EXPECT_TRUE(signal.closed());
    signal.wait();
    nested = signal.subscribe([&] { nestedRan = true; });
  });
  signal.close();
  EXPECT_TRUE(nestedRan);
}

TEST(SignalTest, ResetSubscriptionIsNeverCalled) {
  Signal signal;
  bool called = false;
  Subscription subscription = signal.subscribe([&] { called = true; });
  subscription.reset();
  // Here the registration is dropped without reset: ownership moves to target, and overwriting
  // target with an empty subscription must unregister the callback.
  Subscription moved = signal.subscribe([&] { called = true; });
  Subscription target = std::move(moved);
  target = Subscription();
  signal.close();
  EXPECT_FALSE(called);
}

TEST(SignalTest, CallbackMayResetItsOwnSubscription) {
  Signal signal;
  Subscription self;
  bool ran = false;
  // The callback is stored in self before the close, so it resets the very registration it runs
  // for. A reset that waited for running callbacks without exempting its own thread would hang
  // here.
  self = signal.subscribe([&] {
    self.reset();
    ran = true;
  });
  signal.close();
  EXPECT_TRUE(ran);
}

TEST(SignalTest, UnsubscribingWhileAnotherThreadClosesNeverLeavesACallbackRunning) {
  // The close and the reset race, so many rounds are needed to hit both orders and the overlap
  // between them.
  for (int i = 0; i < 2000; ++i) {
    Signal signal;
    // The flags are shared and captured by value, so even a late callback could record itself
    // without touching a dead local.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto calledAfterRelease = std::make_shared<std::atomic<bool>>(false);
    auto data = std::make_unique<int>(0);
    Subscription subscription = signal.subscribe([&, released, calledAfterRelease] {
      ++*data;  // freed right after the reset below: a late call is a use after free
      if (released->load()) calledAfterRelease->store(true);
    });
    std::thread closer([signal]() mutable { signal.close(); });
    // Either the callback is removed before it starts, or reset returns after it has finished.
    // That is what allows data to be freed two lines on.
    subscription.reset();
    released->store(true);
    data.reset();
    closer.join();
    ASSERT_FALSE(calledAfterRelease->load()) << "iteration " << i;
  }
}

// ---- Context ----

TEST(ContextTest, BackgroundIsNeverDone) {
  Context background = Context::background();
  background.cancel();
  EXPECT_FALSE(background.done().closed());
  EXPECT_FALSE(background.err());
  EXPECT_FALSE(background.deadline());
  EXPECT_FALSE(Context().done().closed());
}

TEST(ContextTest, ParentCancelCascadesToEveryDescendant) {
  Context parent = withCancel(Context::background());
  Context child = withCancel(parent);
  Context grandchild = withTimeout(child, 1h);
  Context sibling = withCancel(parent);

  parent.cancel();
  grandchild.done().wait();
  for (const Context* c : {&parent, &child, &grandchild, &sibling}) {
    ASSERT_TRUE(c->done().closed());
    ASSERT_TRUE(c->err());
    EXPECT_TRUE(c->err()->is(Kind::Cancelled));
    EXPECT_EQ(c->err()->message(), "context canceled");
  }
}

TEST(ContextTest, ChildCancelLeavesParentAndSiblings) {
  Context parent = withCancel(Context::background());
  Context child = withCancel(parent);
  Context sibling = withCancel(parent);
  Context grandchild = withCancel(child);

  // There is no wait before the checks: the cascade to the grandchild is complete when cancel
  // returns.
  child.cancel();
  EXPECT_TRUE(grandchild.done().closed());
  EXPECT_FALSE(parent.done().closed());
  EXPECT_FALSE(parent.err());
  EXPECT_FALSE(sibling.done().closed());
}

TEST(ContextTest, ChildOfACancelledParentStartsCancelled) {
  Context parent = withCancel(Context::background());
  parent.cancel();
  // The child takes over its parent's error, so it reports Cancelled although it has a deadline of
  // its own an hour away.
  Context child = withTimeout(parent, 1h);
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(Kind::Cancelled));
}

TEST(ContextTest, DeadlineCancelsWithTheDeadlineError) {
  Context parent = withTimeout(Context::background(), 1ms);
  Context child = withCancel(parent);
  // Waiting on the child alone is enough to read both errors: the parent's must be set by the time
  // the child is done.
  child.done().wait();
  for (const Context* c : {&parent, &child}) {
    ASSERT_TRUE(c->err());
    EXPECT_TRUE(c->err()->is(Kind::DeadlineExceeded));
    EXPECT_EQ(c->err()->message(), "context deadline exceeded");
  }
  EXPECT_EQ(child.deadline(), parent.deadline());
}

TEST(ContextTest, DeadlineAlreadyPastCancelsAtOnce) {
  Context context = withDeadline(Context::background(), Clock::now() - 1s);
  // Read without waiting, because a past deadline has to end the context before withDeadline
  // returns.
  ASSERT_TRUE(context.err());
  EXPECT_TRUE(context.err()->is(Kind::DeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOfItsOwnAndItsParents) {
  const auto soon = Clock::now() + 1h;
  Context parent = withDeadline(Context::background(), soon);
  // With the parent due in 60 minutes, asking for 120 gives 60, and asking for 59 gives 59.
  EXPECT_EQ(withDeadline(parent, soon + 1h).deadline(), soon);
  EXPECT_EQ(withDeadline(parent, soon - 1min).deadline(), soon - 1min);
}

TEST(ContextTest, CancelBeforeTheDeadlineKeepsTheCancelError) {
  Context context = withTimeout(Context::background(), 1h);
  context.cancel();
  ASSERT_TRUE(context.err());
  EXPECT_TRUE(context.err()->is(Kind::Cancelled));
  EXPECT_FALSE(context.err()->is(Kind::DeadlineExceeded));
}

TEST(ContextTest, DeadlinesFireInDeadlineOrderWhateverTheOrderOfCreation) {
  std::mutex mu;
  std::vector<int> fired;
  std::vector<Context> contexts;
  // Declared after mu and fired, so the subscriptions and contexts are destroyed first and no
  // callback can reach a dead mutex or vector.
  std::vector<Subscription> subscriptions;
  // Far enough ahead that none has passed while the others are still being made.
  const auto start = Clock::now() + 100ms;
  // Created latest first, from start + 20ms down to start + 1ms, so firing in creation order would
  // record 20 to 1 instead of 1 to 20.
  for (int i = 20; i > 0; --i) {
    contexts.push_back(withDeadline(Context::background(), start + i * 1ms));
    subscriptions.push_back(contexts.back().done().subscribe([&, i] {
      std::lock_guard lk(mu);
      fired.push_back(i);
    }));
  }
  for (auto& c : contexts) {
    c.done().wait();
    EXPECT_TRUE(c.err()->is(Kind::DeadlineExceeded));
  }
  // A waiter may wake before the closing thread has run the signal's callbacks.
  const auto limit = Clock::now() + 5s;
  std::unique_lock lk(mu);
  // The lock is released while sleeping so that callbacks can append. The limit turns a lost
  // callback into a failed size check instead of a hang.
  while (fired.size() < 20u && Clock::now() < limit) {
    lk.unlock();
    std::this_thread::sleep_for(1ms);
    lk.lock();
  }
  EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end()));
  EXPECT_EQ(fired.size(), 20u);
}

// Deadlines that come and go one after another: a later one still fires when the one before it
// went away, whether it lies after or before the time the one before had.
TEST(ContextTest, ADeadlineSetAfterAnotherWentAwayStillFires) {
  for (const std::chrono::milliseconds gone : {std::chrono::milliseconds(20ms), std::chrono::milliseconds(1h)}) {
    SCOPED_TRACE(gone.count());
    // Against the 50ms deadline that follows, the cancelled one lies earlier in the first round
    // (20ms) and later in the second (1h).
    withTimeout(Context::background(), gone).cancel();
    Context next = withTimeout(Context::background(), 50ms);
    EXPECT_TRUE(next.done().waitUntil(Clock::now() + 5s));
    ASSERT_TRUE(next.err());
    EXPECT_TRUE(next.err()->is(Kind::DeadlineExceeded));
  }
}

TEST(ContextTest, DroppingTheLastCopyClosesItsDoneSignal) {
  // The lambda's context dies on return and only its signal gets out, so the close must come from
  // the drop, not from the deadline an hour away.
  Signal done = [] {
    Context context = withTimeout(Context::background(), 1h);
    return context.done();
  }();
  EXPECT_TRUE(done.closed());
}

TEST(ContextTest, ChildKeepsADroppedParentsDeadline) {
  // The parent is a temporary that ends with this statement. Its going must not end the child
  // early or change the error the child finally reports.
  Context child = withCancel(withTimeout(Context::background(), 1ms));
  child.done().wait();
  EXPECT_TRUE(child.err()->is(Kind::DeadlineExceeded));
}

TEST(ContextTest, ConcurrentCancelsAndReleasesSettleEveryChild) {
  for (int i = 0; i < 300; ++i) {
    Context parent = withCancel(Context::background());
    std::vector<Context> kept;
    for (int k = 0; k < 4; ++k) kept.push_back(withCancel(parent));
    // Even rounds cancel the transient child and odd ones just drop it, so both ways of leaving
    // the parent race with the parent's own cancel.
    std::thread dropper([parent] {
      for (int k = 0; k < 8; ++k) {
        Context transient = withTimeout(parent, 1h);
        if (k % 2 == 0) transient.cancel();
      }
    });
    std::thread childCanceller([c = kept[0]]() mutable { c.cancel(); });
    std::thread parentCanceller([parent]() mutable { parent.cancel(); });
    dropper.join();
    childCanceller.join();
    parentCanceller.join();
    // All threads are joined and the parent is cancelled by now, so a child without an error was
    // missed by the cascade.
    for (auto& c : kept) ASSERT_TRUE(c.err()) << "iteration " << i;
  }
}

// ---- Waiter ----

TEST(WaiterTest, WakesOnTheFirstOfASignalAndAMailbox) {
  enum class Fire { Signal, Mailbox };
  for (Fire fire : {Fire::Signal, Fire::Mailbox}) {
    Signal signal;
    Mailbox<int> mailbox;
    Waiter waiter;
    waiter.add(signal);
    waiter.add(mailbox);
    std::thread firer([&] {
      if (fire == Fire::Signal) {
        signal.close();
      } else {
        mailbox.post(7);
      }
    });
    // The wait does not tell which source fired; the caller finds out by checking them. It takes
    // nothing from the mailbox either, so the message is still there for tryTake.
    waiter.wait();
    firer.join();
    EXPECT_EQ(signal.closed(), fire == Fire::Signal);
    EXPECT_EQ(mailbox.tryTake().has_value(), fire == Fire::Mailbox);
  }
}

TEST(WaiterTest, AnEventBeforeWaitIsNotMissed) {
  Mailbox<int> mailbox;
  Context context = withCancel(Context::background());
  Waiter waiter;
  waiter.add(mailbox);
  waiter.add(context);
  mailbox.post(1);  // fires between a caller's check and its wait()
  waiter.wait();
  context.cancel();
  waiter.wait();
  // Each earlier wait used up one event. The message is still in the mailbox and the context is
  // still cancelled, yet neither wakes the waiter again.
  EXPECT_FALSE(waiter.waitUntil(Clock::now() + 2ms));
}

TEST(WaiterTest, AddingAClosedSignalWakesTheNextWait) {
  Signal signal;
  signal.close();
  Waiter waiter;
  waiter.add(signal);
  EXPECT_TRUE(waiter.waitUntil(Clock::now() + 1h));
}

TEST(WaiterTest, WaitUntilTimesOutWhenNothingFires) {
  Signal signal;
  Waiter waiter;
  waiter.add(signal);
  const auto deadline = Clock::now() + 5ms;
  EXPECT_FALSE(waiter.waitUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
}

}  // namespace
}  // namespace base
