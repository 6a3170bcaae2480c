/*
 * Exercises a one-value mailbox: a post is accepted only while the slot is empty, and a take
 * empties it again. The waiting takes end with a value or empty-handed, at a deadline or once a
 * signal closes. Threads capture copies of a mailbox or signal and still reach the original, so
 * copies must share state.
 */
#include "agent/internal/base/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MailboxTest, BurstCollapsesIntoTheFirstValue) {
  Mailbox<std::string> mailbox;
  int callbacks = 0;
  Subscription subscription = mailbox.subscribe([&] { ++callbacks; });
  EXPECT_TRUE(mailbox.post("first"));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(mailbox.post("later"));
  EXPECT_EQ(callbacks, 1);  // dropped posts do not fire
  EXPECT_EQ(mailbox.tryTake(), "first");
  EXPECT_FALSE(mailbox.tryTake());
  EXPECT_TRUE(mailbox.post("again"));
  EXPECT_EQ(callbacks, 2);
}

TEST(MailboxTest, ConcurrentBurstLeavesOneRequestPerTake) {
  RequestSlot slot;
  std::atomic<int> accepted = 0;
  std::vector<std::thread> posters;
  // How many of the 8000 posts are accepted depends on the interleaving, so the test compares two
  // counts instead of expecting a fixed number.
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([slot, &accepted] {
      for (int i = 0; i < 1000; ++i) {
        if (slot.post({})) ++accepted;
      }
    });
  }
  int taken = 0;
  std::thread taker([&] {
    for (int i = 0; i < 200; ++i) {
      if (slot.tryTake()) ++taken;
    }
  });
  for (auto& t : posters) t.join();
  taker.join();
  // Once both sides have joined, one accepted value may still wait; without this take the count
  // could fall one short.
  if (slot.tryTake()) ++taken;
  EXPECT_EQ(taken, accepted.load());
  EXPECT_FALSE(slot.tryTake());
}

TEST(MailboxTest, TakeWaitsForAPost) {
  Mailbox<int> mailbox;
  std::thread poster([mailbox] { mailbox.post(42); });
  EXPECT_EQ(mailbox.take(), 42);
  poster.join();
}

TEST(MailboxTest, TakeUntilDeadlineTimesOutEmpty) {
  Mailbox<int> mailbox;
  const auto deadline = Clock::now() + 5ms;
  EXPECT_FALSE(mailbox.takeUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
  mailbox.post(1);
  EXPECT_EQ(mailbox.takeUntil(Clock::now() + 1h), 1);
}

TEST(MailboxTest, TakeUntilSignalStopsWhenTheSignalCloses) {
  Mailbox<int> mailbox;
  Signal stop;
  std::thread closer([stop]() mutable { stop.close(); });
  EXPECT_FALSE(mailbox.takeUntil(stop));
  closer.join();
  mailbox.post(3);
  EXPECT_EQ(mailbox.takeUntil(stop), 3) << "a waiting value wins over a closed signal";
}

TEST(MailboxTest, TakeUntilSignalGetsAValuePostedWhileWaiting) {
  Mailbox<int> mailbox;
  Signal stop;
  // Nothing closes stop here, so only the value can end the wait.
  std::thread poster([mailbox] { mailbox.post(5); });
  EXPECT_EQ(mailbox.takeUntil(stop), 5);
  poster.join();
}

TEST(MailboxTest, UnsubscribingWhilePostingNeverLeavesACallbackRunning) {
  for (int i = 0; i < 2000; ++i) {
    Mailbox<int> mailbox;
    std::atomic<bool> released = false;
    std::atomic<bool> calledAfterRelease = false;
    Subscription subscription = mailbox.subscribe([&] {
      if (released.load()) calledAfterRelease.store(true);
    });
    std::thread poster([&] {
      mailbox.post(1);
      // Empties the slot so that the second post can be accepted and fire the callback again while
      // reset() runs.
      mailbox.tryTake();
      mailbox.post(2);
    });
    subscription.reset();
    // Must follow reset(): a callback that starts after unsubscribing then sees the flag and is
    // caught.
    released.store(true);
    poster.join();
    ASSERT_FALSE(calledAfterRelease.load()) << "iteration " << i;
  }
}

}  // namespace
}  // namespace base
