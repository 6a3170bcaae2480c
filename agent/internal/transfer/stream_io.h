#pragma once

// A QUIC stream as the byte reader and writer that the frame codec works over.

#include <chrono>
#include <memory>

#include "agent/internal/quic/quic.h"
#include "agent/internal/transfer/quic_protocol.h"

namespace transfer {

class QuicStreamIO final : public ByteReader, public ByteWriter {
 public:
  explicit QuicStreamIO(std::shared_ptr<quic::Stream> stream) : stream_(std::move(stream)) {}

  // The transport's end of stream already reads "EOF" with Kind::EndOfStream.
  base::Result<std::size_t> read(std::span<std::byte> buffer) override;
  // Takes every byte or fails.
  base::Result<std::size_t> write(std::span<const std::byte> bytes) override;
  // Hands each part to the transport where it lies: a part is copied once, into the stream's send
  // buffer, and never gathered into a frame buffer first.
  base::Status writeParts(std::span<const std::span<const std::byte>> parts, std::size_t& written) override;
  // Hands the bytes to the transport with their keeper: not copied at all.
  base::Status writeHeld(std::span<const std::byte> bytes, const std::shared_ptr<const void>& keeper,
                         std::size_t& written) override;

  quic::Stream& stream() const { return *stream_; }

  // From now on each read or write fails with Kind::DeadlineExceeded when it makes no progress
  // for this long (up to an eighth more); zero: no limit.
  void setIdleLimit(std::chrono::milliseconds limit) { idleLimit_ = limit; }

 private:
  void armIdleLimit();

  std::shared_ptr<quic::Stream> stream_;
  std::chrono::milliseconds idleLimit_{0};
  quic::Clock::time_point armedAt_{};
};

}  // namespace transfer
