/*
 * Exercises the queue first through bare enqueue and withdraw calls, then through the blocking
 * acquire. The first group runs on one thread and compares places in line after each change. The
 * acquire tests that have to wait use a second thread and a signal closed from onQueued, so the
 * main thread acts only once the request is known to be in line. Most of them end with a newcomer,
 * because whether it is granted shows how many slots the queue still counts as held.
 */
#include "agent/internal/connectbridge/transfer_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace connectbridge {
namespace {

// Withdrawn waiters also come out as 0, since position gives 0 for them, so the tests call
// isGranted where the difference matters.
std::vector<int> positions(const transferQueue& queue, const std::vector<std::shared_ptr<queueWaiter>>& waiters) {
  std::vector<int> out;
  for (const auto& waiter : waiters) out.push_back(queue.isGranted(*waiter) ? 0 : queue.position(*waiter));
  return out;
}

TEST(TransferQueue, GrantsInArrivalOrderAndPassesFreedSlotsOn) {
  transferQueue queue;
  queue.configure(true, 2);
  std::vector<std::shared_ptr<queueWaiter>> w;
  for (int i = 0; i < 5; ++i) w.push_back(queue.enqueue());
  // Limit 2: w0 and w1 take the slots, and the other three wait at 1, 2 and 3.
  EXPECT_EQ(positions(queue, w), (std::vector<int>{0, 0, 1, 2, 3}));
  EXPECT_TRUE(w[0]->ready().closed());
  EXPECT_FALSE(w[2]->ready().closed());

  queue.withdraw(*w[3]);  // leaves the line; the others keep their order
  EXPECT_EQ(positions(queue, w), (std::vector<int>{0, 0, 1, 0, 2}));
  EXPECT_FALSE(queue.isGranted(*w[3]));

  queue.withdraw(*w[0]);  // frees a slot for the oldest waiter
  EXPECT_TRUE(w[2]->ready().closed());
  // w1 and w2 now hold the two slots and w0 and w3 are withdrawn, so w4 is the only one left in
  // line.
  EXPECT_EQ(positions(queue, w), (std::vector<int>{0, 0, 0, 0, 1}));
  EXPECT_FALSE(queue.isGranted(*w[0]));

  // A second withdrawal of the same waiter must not free a second slot.
  queue.withdraw(*w[0]);
  // w1 and w2 still hold both slots. Counting the second withdrawal would have lowered active to 1
  // and let w4 in.
  EXPECT_FALSE(queue.isGranted(*w[4]));
  queue.withdraw(*w[1]);
  EXPECT_TRUE(queue.isGranted(*w[4]));
  // Both slots are held again (w2, w4): a newcomer waits.
  auto late = queue.enqueue();
  EXPECT_EQ(queue.position(*late), 1);
}

TEST(TransferQueue, ConfigureGrantsButNeverTakesSlotsBack) {
  transferQueue queue;  // queueing off: everyone is granted
  std::vector<std::shared_ptr<queueWaiter>> holders;
  for (int i = 0; i < 3; ++i) holders.push_back(queue.enqueue());
  EXPECT_EQ(positions(queue, holders), (std::vector<int>{0, 0, 0}));

  // Grants are counted while queueing is off too, so active is 3 here against a limit of 1. Two
  // returns bring it to 1, which is still no room; the third brings it to 0 and lets the waiter
  // in.
  queue.configure(true, 1);
  auto waiting = queue.enqueue();
  EXPECT_EQ(queue.position(*waiting), 1);
  queue.withdraw(*holders[0]);
  queue.withdraw(*holders[1]);
  EXPECT_FALSE(queue.isGranted(*waiting)) << "one holder is still above the lowered limit";
  queue.withdraw(*holders[2]);
  EXPECT_TRUE(queue.isGranted(*waiting));

  std::vector<std::shared_ptr<queueWaiter>> line;
  for (int i = 0; i < 3; ++i) line.push_back(queue.enqueue());
  EXPECT_EQ(positions(queue, line), (std::vector<int>{1, 2, 3}));
  queue.configure(true, 0);  // counts as 1: nothing changes
  EXPECT_EQ(positions(queue, line), (std::vector<int>{1, 2, 3}));
  // The earlier waiter still holds one slot, so a limit of 3 leaves room for two of the line and
  // the last moves up to 1.
  queue.configure(true, 3);
  EXPECT_EQ(positions(queue, line), (std::vector<int>{0, 0, 1}));
  queue.configure(false, 1);
  EXPECT_EQ(positions(queue, line), (std::vector<int>{0, 0, 0}));
}

TEST(TransferQueue, VisitWaitingListsTheLineOldestFirst) {
  transferQueue queue;
  queue.configure(true, 1);
  auto holder = queue.enqueue();
  auto a = queue.enqueue();
  auto b = queue.enqueue();
  auto c = queue.enqueue();
  // Places are counted during the visit, so when b leaves the middle, c moves from 3 to 2.
  queue.withdraw(*b);
  std::vector<std::pair<const queueWaiter*, int>> seen;
  queue.visitWaiting([&](const queueWaiter& waiter, int position) { seen.emplace_back(&waiter, position); });
  EXPECT_EQ(seen, (std::vector<std::pair<const queueWaiter*, int>>{{a.get(), 1}, {c.get(), 2}}));
}

TEST(TransferQueueAcquire, GrantedAtOnceWithoutBeingMarkedQueued) {
  transferQueue queue;
  queue.configure(true, 1);
  base::Signal stop;
  int queuedCalls = 0;
  {
    QueueSlot slot = queue.acquire(stop, [&] { ++queuedCalls; });
    EXPECT_TRUE(slot.granted());
    EXPECT_EQ(queuedCalls, 0);
    auto other = queue.enqueue();
    EXPECT_FALSE(queue.isGranted(*other)) << "the slot is held";
    // Were this request still in line when the block ends, it would take the freed slot and the
    // newcomer below would wait.
    queue.withdraw(*other);
  }
  EXPECT_TRUE(queue.isGranted(*queue.enqueue())) << "the slot's end gave it back";
}

TEST(TransferQueueAcquire, WaitsForTheSlotAndReportsTheWait) {
  transferQueue queue;
  queue.configure(true, 1);
  auto holder = queue.enqueue();
  base::Signal stop;
  base::Signal queued;
  QueueSlot slot;
  std::thread runner([&] { slot = queue.acquire(stop, [&] { queued.close(); }); });
  // Without this wait the holder could leave before the request is made, which would then be
  // granted at once and never have to wait.
  queued.wait();
  queue.withdraw(*holder);
  // The runner thread writes slot, so it is read only after the join.
  runner.join();
  ASSERT_TRUE(slot.granted());
  auto next = queue.enqueue();
  EXPECT_FALSE(queue.isGranted(*next));
  slot.release();
  slot.release();  // a second release gives nothing more back
  EXPECT_TRUE(queue.isGranted(*next));
  // The slot went to next. Had the second release lowered the count again, this request would be
  // granted as well.
  auto third = queue.enqueue();
  EXPECT_FALSE(queue.isGranted(*third));
}

TEST(TransferQueueAcquire, StopEndsTheWaitAndLeavesTheLine) {
  transferQueue queue;
  queue.configure(true, 1);
  auto holder = queue.enqueue();
  base::Signal stop;
  base::Signal queued;
  // Starts as true so that the false checked below can only come from acquire.
  bool granted = true;
  std::thread runner([&] { granted = queue.acquire(stop, [&] { queued.close(); }).granted(); });
  queued.wait();
  stop.close();
  runner.join();
  EXPECT_FALSE(granted);

  // The stopped request is out of the line: the next one is first and gets the freed slot.
  auto next = queue.enqueue();
  EXPECT_EQ(queue.position(*next), 1);
  queue.withdraw(*holder);
  EXPECT_TRUE(queue.isGranted(*next));
}

TEST(TransferQueueAcquire, AnAlreadyStoppedCallerTakesNoSlot) {
  transferQueue queue;
  queue.configure(true, 1);
  base::Signal stop;
  stop.close();
  bool queuedCalled = false;
  EXPECT_FALSE(queue.acquire(stop, [&] { queuedCalled = true; }).granted());
  EXPECT_FALSE(queuedCalled);
  EXPECT_TRUE(queue.isGranted(*queue.enqueue()));
}

}  // namespace
}  // namespace connectbridge
