/*
 * Moves bytes through blocks that cycle between a queue, its spare list and a process-wide pool.
 * append() fills the last block, while stage(), fill() and commit() build blocks aside and add
 * them whole; read() copies and then calls drop(), which recycles used-up blocks. A block may end
 * short of kBlockBytes, or exceed it when the memory is a caller's, so the walks go by its used
 * count. Positions are absolute: dropped_ is that of the front, and gather()'s cursor builds on
 * it.
 */
#include "agent/internal/quic/byte_queue.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quic::detail {

namespace {

// Block memory shared by every queue of the process. Without it, each short stream allocates its
// blocks afresh and frees them when it ends, which makes the allocator return the pages to the
// system and fault new ones in for the next stream: a cost per stream far above its bytes'.
class BlockPool {
 public:
  static BlockPool& instance() {
    static auto* pool = new BlockPool;  // never destroyed: blocks may outlive static destruction
    return *pool;
  }

  std::byte* take() {
    {
      // The pool needs its own mutex because queues with different owners, and a Staging filled
      // outside its owner's lock, can reach it at the same time.
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::byte* data = free_.back();
        free_.pop_back();
        return data;
      }
    }
    return new std::byte[ByteQueue::kBlockBytes];
  }

  void give(std::byte* data) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < ByteQueue::kPooledBlocks) {
        free_.push_back(data);
        return;
      }
    }
    delete[] data;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  // Reserving the cap that give() enforces means its push_back() never reallocates: give() runs as
  // a unique_ptr deleter, where a throw would end the process.
  BlockPool() { free_.reserve(ByteQueue::kPooledBlocks); }

  std::mutex mu_;
  std::vector<std::byte*> free_;
};

}  // namespace

void ByteQueue::Pooled::operator()(std::byte* data) const { BlockPool::instance().give(data); }

std::size_t ByteQueue::pooledBlocks() { return BlockPool::instance().size(); }

namespace {

std::unique_ptr<std::byte[], ByteQueue::Pooled> newBlockData() {
  return std::unique_ptr<std::byte[], ByteQueue::Pooled>(BlockPool::instance().take());
}

}  // namespace

ByteQueue::Block ByteQueue::takeBlock() {
  if (spare_.empty()) return {newBlockData(), 0};
  Block block = std::move(spare_.back());
  spare_.pop_back();
  block.used = 0;
  return block;
}

void ByteQueue::recycle(Block block) {
  // A held block is destroyed here, which releases its keeper; a pooled block beyond the 256
  // spares returns to the pool through its deleter.
  if (block.held == nullptr && spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
}

void ByteQueue::append(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (blocks_.empty() || !blocks_.back().fillable()) blocks_.push_back(takeBlock());
    Block& tail = blocks_.back();
    const std::size_t n = std::min(data.size(), kBlockBytes - tail.used);
    std::memcpy(tail.data.get() + tail.used, data.data(), n);
    tail.used += n;
    size_ += n;
    data = data.subspan(n);
  }
}

void ByteQueue::appendHeld(std::span<const std::byte> data, std::shared_ptr<const void> keeper) {
  if (data.empty()) return;
  // The block counts as full whatever its size, because fillable() is false when held is set: the
  // next append() opens a block of the queue's own.
  blocks_.push_back(Block{.used = data.size(), .held = data.data(), .keeper = std::move(keeper)});
  size_ += data.size();
}

ByteQueue::Staging ByteQueue::stage(std::size_t bytes) {
  Staging staging;
  // Takes spares but allocates no blocks, which keeps the work under the owner's lock short. For
  // 65,537 bytes it takes two if spare_ has them; fill() allocates what is lacking.
  for (std::size_t n = 0; n < bytes && !spare_.empty(); n += kBlockBytes) staging.blocks_.push_back(takeBlock());
  return staging;
}

void ByteQueue::Staging::fill(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (filled_ == 0 || blocks_[filled_ - 1].used == kBlockBytes) {
      if (filled_ == blocks_.size()) blocks_.push_back({newBlockData(), 0});
      blocks_[filled_++].used = 0;
    }
    Block& tail = blocks_[filled_ - 1];
    const std::size_t n = std::min(data.size(), kBlockBytes - tail.used);
    std::memcpy(tail.data.get() + tail.used, data.data(), n);
    tail.used += n;
    bytes_ += n;
    data = data.subspan(n);
  }
}

void ByteQueue::commit(Staging& staging) {
  for (std::size_t i = 0; i < staging.blocks_.size(); ++i) {
    if (i < staging.filled_) {
      blocks_.push_back(std::move(staging.blocks_[i]));
    } else {
      recycle(std::move(staging.blocks_[i]));
    }
  }
  size_ += staging.bytes_;
  staging = Staging{};
}

void ByteQueue::discard(Staging& staging) {
  for (auto& block : staging.blocks_) recycle(std::move(block));
  staging = Staging{};
}

std::size_t ByteQueue::read(std::span<std::byte> out) {
  const std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_));
  std::size_t copied = 0;
  while (copied < total) {
    const Block& front = blocks_.front();
    const std::size_t n = std::min(total - copied, front.used - head_);
    std::memcpy(out.data() + copied, front.bytes() + head_, n);
    copied += n;
    drop(n);
  }
  return copied;
}

void ByteQueue::drop(std::uint64_t n) {
  n = std::min(n, size_);
  size_ -= n;
  dropped_ += n;
  while (n > 0 || (!blocks_.empty() && head_ == blocks_.front().used)) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, blocks_.front().used - head_));
    head_ += step;
    n -= step;
    // A used-up block goes, except a partly filled last one that later appends still fill.
    const Block& front = blocks_.front();
    const bool usedUp = head_ == front.used && (blocks_.size() > 1 || !front.fillable() || size_ == 0);
    if (!usedUp) break;
    // The cursor must keep naming the same block once the front goes: its index falls by one, or,
    // if it was on the front, its start moves on to the next block's.
    if (cursorIndex_ > 0) {
      --cursorIndex_;
    } else {
      cursorStart_ += blocks_.front().used;
    }
    recycle(std::move(blocks_.front()));
    blocks_.pop_front();
    head_ = 0;
  }
}

std::size_t ByteQueue::gather(std::uint64_t offset, std::span<std::span<const std::byte>> pieces) const {
  if (offset >= size_) return 0;
  // With 100 bytes dropped from a first block of 65,536, that block starts at dropped_ - head_ =
  // 0. Offset 65,436 gives target 65,536, so the walk passes it and starts at the second block
  // with skip 0. The walk only goes forward, so a target before the cursor restarts it at the
  // front.
  const std::uint64_t target = dropped_ + offset;
  if (cursorIndex_ >= blocks_.size() || target < cursorStart_) {
    cursorIndex_ = 0;
    cursorStart_ = dropped_ - head_;
  }
  while (target >= cursorStart_ + blocks_[cursorIndex_].used) {
    cursorStart_ += blocks_[cursorIndex_].used;
    ++cursorIndex_;
  }
  std::size_t filled = 0;
  std::size_t skip = static_cast<std::size_t>(target - cursorStart_);
  for (std::size_t index = cursorIndex_; index < blocks_.size() && filled < pieces.size(); ++index, skip = 0) {
    const Block& block = blocks_[index];
    if (block.used > skip) pieces[filled++] = {block.bytes() + skip, block.used - skip};
  }
  return filled;
}

void ByteQueue::clear() {
  blocks_.clear();
  spare_.clear();
  // What was queued counts as dropped, so positions go on rising.
  dropped_ += size_;
  head_ = 0;
  size_ = 0;
  cursorIndex_ = 0;
  cursorStart_ = dropped_;
}

}  // namespace quic::detail
