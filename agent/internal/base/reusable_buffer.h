#pragma once

// A buffer that its owner fills again and again and lends to sends that hold it instead of copying
// it (quic::Stream::writeHeld). A lent buffer comes back to its owner when the last holder lets go;
// when the owner needs one before that, it carries on with a new one. In the usual case the send
// has let go by then, and a refill costs neither an allocation nor fresh pages.

#include <memory>
#include <mutex>

namespace base {

template <class Buffer>
class ReusableBuffer {
 public:
  // The buffer to fill now: one that came back, else a new one.
  Buffer& take() {
    current_.reset();  // the owner's own hold; the buffer comes back once no send holds it either
    std::unique_ptr<Buffer> buffer = home_->takeBack();
    if (buffer == nullptr) buffer = std::make_unique<Buffer>();
    current_ = std::shared_ptr<Buffer>(buffer.release(), [home = home_](Buffer* gone) { home->giveBack(gone); });
    return *current_;
  }

  // The buffer taken last.
  Buffer& taken() const { return *current_; }
  // What a send holds to keep the buffer taken last as it is.
  std::shared_ptr<const void> keeper() const { return current_; }

 private:
  // Where buffers come back to. The lock orders a holder's last use of a buffer before its refill.
  struct Home {
    std::unique_ptr<Buffer> takeBack() {
      std::lock_guard lock(mu);
      return std::move(back);
    }
    void giveBack(Buffer* buffer) {
      std::unique_ptr<Buffer> returned(buffer);
      std::lock_guard lock(mu);
      if (back == nullptr) back = std::move(returned);  // one is enough; a second goes
    }

    std::mutex mu;
    std::unique_ptr<Buffer> back;
  };

  std::shared_ptr<Home> home_ = std::make_shared<Home>();
  std::shared_ptr<Buffer> current_;
};

}  // namespace base
