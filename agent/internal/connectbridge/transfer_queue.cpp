/*
 * Keeps a first-come line of requests and a count of held slots, both under one mutex. A request
 * joins the back of the list, and grantLocked moves requests from the front into slots after each
 * change that can make room: a new request, new settings or a returned slot. acquire adds a
 * blocking wait on top and wraps the outcome in a QueueSlot, whose release leads back to withdraw.
 */
#include "agent/internal/connectbridge/transfer_queue.h"

#include <algorithm>

namespace connectbridge {

QueueSlot& QueueSlot::operator=(QueueSlot&& other) noexcept {
  if (this != &other) {
    release();
    queue = other.queue;
    waiter = std::move(other.waiter);
  }
  return *this;
}

void QueueSlot::release() {
  // A moved-from slot has a null waiter, so its leftover queue pointer is not used again.
  if (!waiter) return;
  queue->withdraw(*waiter);
  waiter.reset();
}

void transferQueue::configure(bool on, std::int64_t slots) {
  std::lock_guard lock(mu);
  enabled = on;
  limit = std::max<std::int64_t>(slots, 1);
  grantLocked();
}

std::shared_ptr<queueWaiter> transferQueue::enqueue() {
  auto waiter = std::make_shared<queueWaiter>();
  std::lock_guard lock(mu);
  waiter->place = waiters.insert(waiters.end(), waiter);
  grantLocked();
  return waiter;
}

bool transferQueue::isGranted(const queueWaiter& waiter) const {
  std::lock_guard lock(mu);
  return waiter.granted && !waiter.withdrawn;
}

int transferQueue::position(const queueWaiter& waiter) const {
  std::lock_guard lock(mu);
  if (waiter.granted || waiter.withdrawn) return 0;
  int place = 1;
  for (const auto& other : waiters) {
    if (other.get() == &waiter) return place;
    ++place;
  }
  return 0;
}

void transferQueue::withdraw(queueWaiter& waiter) {
  std::lock_guard lock(mu);
  withdrawLocked(waiter);
}

void transferQueue::withdrawLocked(queueWaiter& waiter) {
  if (waiter.withdrawn) return;
  waiter.withdrawn = true;
  // A granted waiter was already popped from the list, so its place iterator is no longer valid
  // and only the count changes.
  if (waiter.granted) {
    --active;
    grantLocked();
  } else {
    waiters.erase(waiter.place);
  }
}

void transferQueue::grantLocked() {
  // With limit 2, active 1 and three waiting, one is granted and two stay.
  while (!waiters.empty() && hasRoomLocked()) {
    auto next = std::move(waiters.front());
    waiters.pop_front();
    ++active;
    next->granted = true;
    next->readySignal.close();
  }
}

QueueSlot transferQueue::acquire(const base::Signal& stop, const std::function<void()>& onQueued) {
  if (stop.closed()) return {};
  auto waiter = enqueue();
  if (!waiter->ready().closed()) {
    if (onQueued) onQueued();
    base::Waiter wake;
    wake.add(waiter->ready());
    wake.add(stop);
    while (!waiter->ready().closed() && !stop.closed()) wake.wait();
  }
  if (stop.closed()) {
    // A grant that raced with the stop is given straight back.
    withdraw(*waiter);
    return {};
  }
  return QueueSlot(this, std::move(waiter));
}

void transferQueue::visitWaiting(const std::function<void(const queueWaiter& waiter, int position)>& visit) const {
  std::lock_guard lock(mu);
  int place = 1;
  for (const auto& waiter : waiters) visit(*waiter, place++);
}

}  // namespace connectbridge
