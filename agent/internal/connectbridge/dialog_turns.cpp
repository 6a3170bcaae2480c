/*
 * A turn is a single right passed from holder to holder: taken_ marks it as out, and the
 * destructor of a Turn leads to handOn. Waiters queue under mu_ but sleep without it, so a holder
 * can finish meanwhile.
 */
#include "agent/internal/connectbridge/dialog_turns.h"

namespace connectbridge {

std::optional<DialogTurns::Turn> DialogTurns::tryTake() {
  std::lock_guard lock(mu_);
  if (taken_) return std::nullopt;
  taken_ = true;
  return Turn(*this);
}

std::optional<DialogTurns::Turn> DialogTurns::wait(const base::Context& stop) {
  base::Signal handed;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!taken_) {
      taken_ = true;
      return Turn(*this);
    }
    id = nextId_++;
    waiting_.push_back({id, handed});
  }
  base::Waiter waiter;
  waiter.add(handed);
  waiter.add(stop);
  while (!handed.closed() && !stop.done().closed()) waiter.wait();

  {
    std::lock_guard lock(mu_);
    if (!handed.closed()) {
      std::erase_if(waiting_, [&](const Waiting& w) { return w.id == id; });
      return std::nullopt;
    }
  }
  Turn turn(*this);
  if (stop.done().closed()) return std::nullopt;  // handed to us as we gave up: `turn` hands it on
  return turn;
}

void DialogTurns::handOn() {
  base::Signal next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      taken_ = false;
      return;
    }
    // taken_ stays true here: the right passes straight to the oldest waiter, and neither tryTake
    // nor a new wait can overtake the queue.
    next = waiting_.front().handed;
    waiting_.pop_front();
  }
  next.close();
}

}  // namespace connectbridge
