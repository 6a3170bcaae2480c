#pragma once

// The verified chunks of an upload stream go to the disk on another thread while the stream takes
// in and verifies the next one. What follows a chunk's write (its acknowledgement) runs after the
// write, on the writing thread, so a chunk is acknowledged only once it is held, as when written
// in line; and as one write at most is in progress, whatever follows it keeps the chunks' order.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>

#include "agent/internal/base/direct_io.h"
#include "agent/internal/base/error.h"
#include "tools/storage-agent/partial_uploads.h"

namespace storageagent {

class WriteBehind {
 public:
  // Called with the outcome of a chunk's write.
  using Then = std::function<void(base::Status stored)>;

  explicit WriteBehind(std::shared_ptr<PartialUpload> partial) : partial_(std::move(partial)) {}
  // Waits for the write in progress: it reads from this object's buffers.
  ~WriteBehind() { finish(); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Room for the next chunk's bytes; the write in progress, if any, uses the other buffer.
  std::span<std::byte> buffer(std::size_t length) { return buffers_[current_].resize(length); }

  // Waits for the write before (and what followed it), then stores the chunk whose bytes are in
  // buffer() and calls `then` with the outcome: for chunks of kDirectWriteMinimum bytes or more on
  // another thread, for smaller ones (which the page cache takes at once) before returning.
  void store(const transfer::Chunk& chunk, bool logged, Then then);

  // Waits until the write in progress, and what follows it, is done.
  void finish();

 private:
  std::shared_ptr<PartialUpload> partial_;
  base::AlignedBuffer buffers_[2];
  int current_ = 0;
  std::optional<std::future<void>> writing_;  // the write from the other buffer
};

}  // namespace storageagent
