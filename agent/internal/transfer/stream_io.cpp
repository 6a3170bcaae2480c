#include "agent/internal/transfer/stream_io.h"

namespace transfer {

void QuicStreamIO::armIdleLimit() {
  if (idleLimit_.count() <= 0) return;
  // Moving the deadline takes the connection's lock, so it moves only every eighth of the limit;
  // the slack added keeps every wait at least the whole limit.
  const auto slack = idleLimit_ / 8;
  const auto now = quic::Clock::now();
  if (now - armedAt_ < slack) return;
  armedAt_ = now;
  stream_->setDeadline(now + idleLimit_ + slack);
}

base::Result<std::size_t> QuicStreamIO::read(std::span<std::byte> buffer) {
  if (buffer.empty()) return 0;
  armIdleLimit();
  return stream_->read(buffer);
}

base::Result<std::size_t> QuicStreamIO::write(std::span<const std::byte> bytes) {
  if (bytes.empty()) return 0;
  armIdleLimit();
  return stream_->write(bytes);
}

base::Status QuicStreamIO::writeParts(std::span<const std::span<const std::byte>> parts, std::size_t& written) {
  // One transport write per part rather than one for all: a failed write does not say how much it
  // took, and the caller must know whether the frame or the chunk behind it failed. The transport
  // copies each part into its send buffer either way, so nothing is copied twice.
  written = 0;
  for (const std::span<const std::byte> part : parts) {
    if (part.empty()) continue;
    const std::span<const std::byte> one[1] = {part};
    armIdleLimit();
    auto n = stream_->writeParts(one);
    if (!n) return base::fail(std::move(n.error()));
    written += *n;
  }
  return {};
}

base::Status QuicStreamIO::writeHeld(std::span<const std::byte> bytes, const std::shared_ptr<const void>& keeper,
                                     std::size_t& written) {
  written = 0;
  if (bytes.empty()) return {};
  armIdleLimit();
  auto n = stream_->writeHeld(bytes, keeper);
  if (!n) return base::fail(std::move(n.error()));
  written = *n;
  return {};
}

}  // namespace transfer
