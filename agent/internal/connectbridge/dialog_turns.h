#pragma once
// One dialog of a kind on the user's screen at a time: a page (or many pages) asking again and
// again gets its dialogs one after another, never a pile of them.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/internal/base/context.h"

namespace connectbridge {

class DialogTurns {
 public:
  // The right to show the dialog; handed to the next waiter when it goes.
  class Turn {
   public:
    explicit Turn(DialogTurns& turns) : turns_(&turns) {}
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        if (turns_ != nullptr) turns_->handOn();
        turns_ = std::exchange(other.turns_, nullptr);
      }
      return *this;
    }
    ~Turn() {
      if (turns_ != nullptr) turns_->handOn();
    }

   private:
    DialogTurns* turns_;
  };

  // Waits, in arrival order, until no other dialog of this kind is shown; nothing when `stop` ends
  // first.
  std::optional<Turn> wait(const base::Context& stop);
  // The turn at once, or nothing while another dialog is shown.
  std::optional<Turn> tryTake();

 private:
  void handOn();

  std::mutex mu_;
  bool taken_ = false;                // guarded by mu_
  struct Waiting {
    std::uint64_t id;
    base::Signal handed;  // closed when handed the turn
  };
  std::deque<Waiting> waiting_;  // guarded by mu_
  std::uint64_t nextId_ = 0;     // guarded by mu_
};

}  // namespace connectbridge
