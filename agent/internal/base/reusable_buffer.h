#pragma once

// A buffer that its owner fills again and again and lends to sends that hold it instead of copying
// it (quic::Stream::writeHeld). When such a send still holds the last buffer as the owner needs
// one again, the owner leaves it to the send and carries on with a new one. In the usual case the
// send has let go by then, and a refill costs neither an allocation nor fresh pages.

#include <atomic>
#include <memory>

namespace base {

template <class Buffer>
class ReusableBuffer {
 public:
  // The buffer to fill now: the last one when nobody else holds it any longer, else a new one.
  Buffer& take() {
    if (buffer_ == nullptr || buffer_.use_count() > 1) {
      buffer_ = std::make_shared<Buffer>();
    } else {
      // The last other holder let go with a releasing decrement: its reads of the memory come
      // before the refill.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *buffer_;
  }

  // The buffer taken last.
  Buffer& taken() const { return *buffer_; }
  // What a send holds to keep the buffer taken last as it is.
  std::shared_ptr<const void> keeper() const { return buffer_; }

 private:
  std::shared_ptr<Buffer> buffer_;
};

}  // namespace base
