/*
 * Chunks large enough go to a worker thread from one buffer while the caller fills the other; each
 * store first waits for the write before.
 */
#include "tools/storage-agent/write_behind.h"

#include <system_error>

#include "agent/internal/base/worker_threads.h"

namespace storageagent {

void WriteBehind::finish() {
  if (!writing_) return;
  writing_->get();
  writing_.reset();
}

void WriteBehind::store(const transfer::Chunk& chunk, bool logged, Then then) {
  finish();
  const std::span<const std::byte> bytes(buffers_[current_].data(), buffers_[current_].size());
  if (bytes.size() >= base::kDirectWriteMinimum) {
    auto done = std::make_shared<std::promise<void>>();
    try {
      // `then` is copied, not moved: if run() throws, the in-line path still calls it.
      base::WorkerThreads::shared().run([partial = partial_, chunk, bytes, logged, then, done] {
        then(partial->store(chunk, bytes, logged));
        done->set_value();
      });
      writing_ = done->get_future();
      // Keeps the next buffer() call from resizing the bytes the worker is reading.
      current_ ^= 1;
      return;
    } catch (const std::system_error&) {
      // No thread to spare: written in line below.
    }
  }
  then(partial_->store(chunk, bytes, logged));
}

}  // namespace storageagent
