#pragma once

// The process-wide line for transfer slots: how many transfers may move data at once, handed out
// in arrival order.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "agent/internal/base/context.h"

namespace connectbridge {

class transferQueue;

// One request for a slot. It is waiting in the line, granted (holding a slot) or withdrawn; only
// the queue changes it, under the queue's lock.
class queueWaiter {
 public:
  // Closed once, when the slot is granted.
  const base::Signal& ready() const { return readySignal; }

 private:
  friend class transferQueue;

  base::Signal readySignal;
  bool granted = false;
  bool withdrawn = false;
  std::list<std::shared_ptr<queueWaiter>>::iterator place;  // valid while waiting
};

// A slot taken by acquire. Destroying it gives the slot back, so an attempt never keeps one by
// accident; release() does the same earlier. Either may be called more than once.
class QueueSlot {
 public:
  QueueSlot() = default;
  QueueSlot(transferQueue* queue, std::shared_ptr<queueWaiter> waiter) : queue(queue), waiter(std::move(waiter)) {}
  QueueSlot(QueueSlot&& other) noexcept = default;
  QueueSlot& operator=(QueueSlot&& other) noexcept;
  QueueSlot(const QueueSlot&) = delete;
  QueueSlot& operator=(const QueueSlot&) = delete;
  ~QueueSlot() { release(); }

  // False when the caller was stopped before its turn came.
  bool granted() const { return waiter != nullptr; }
  void release();

 private:
  transferQueue* queue = nullptr;
  std::shared_ptr<queueWaiter> waiter;
};

class transferQueue {
 public:
  // Queueing off with one slot: every request is granted until configure says otherwise.
  transferQueue() = default;
  transferQueue(const transferQueue&) = delete;
  transferQueue& operator=(const transferQueue&) = delete;

  // A limit of 0 or less counts as 1. Grants waiters while there is room; lowering the limit never
  // takes slots back.
  void configure(bool enabled, std::int64_t limit);

  // A new request: granted at once when nobody waits and there is room, else last in line.
  std::shared_ptr<queueWaiter> enqueue();
  bool isGranted(const queueWaiter& waiter) const;
  // 1-based place in line; 0 when granted or withdrawn.
  int position(const queueWaiter& waiter) const;
  // Gives back a granted slot (granting the next in line) or leaves the line. Only the first call
  // does anything.
  void withdraw(queueWaiter& waiter);

  // Enqueues and waits for the slot. When the request has to wait, onQueued runs first (on this
  // thread). A stop signal that is closed before the grant, or already closed on entry, withdraws
  // the request and gives a slot that is not granted.
  QueueSlot acquire(const base::Signal& stop, const std::function<void()>& onQueued);

  // Calls visit for every waiting request, oldest first, with its 1-based place, under the queue's
  // lock: visit must not call back into the queue.
  void visitWaiting(const std::function<void(const queueWaiter& waiter, int position)>& visit) const;

 private:
  bool hasRoomLocked() const { return !enabled || active < limit; }
  void grantLocked();
  void withdrawLocked(queueWaiter& waiter);

  mutable std::mutex mu;
  bool enabled = false;
  std::int64_t limit = 1;
  std::int64_t active = 0;
  std::list<std::shared_ptr<queueWaiter>> waiters;  // oldest first
};

}  // namespace connectbridge
