#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace quic::detail {

// A FIFO of bytes kept in fixed-size blocks. Emptied blocks are kept for reuse, so a stream that
// moves data steadily allocates nothing per packet and touches no fresh pages; bytes never move
// once appended, so pointers into the queue stay valid until those bytes are dropped. The blocks
// of a queue that goes are kept process-wide for the next queues (up to kPooledBlocks), so many
// short streams do not each fault fresh pages in and hand them back to the system.
//
// Bytes can also be added without a copy (appendHeld): the queue then refers to memory that a
// keeper owns and holds the keeper until those bytes are dropped.
//
// Not synchronised: its owner locks around every call. Large appends can copy outside that lock
// through a Staging, so that the copy does not hold up the other side of the queue.
class ByteQueue {
 public:
  // Gives a block's memory back to the process-wide pool.
  struct Pooled {
    void operator()(std::byte* data) const;
  };

 private:
  // Pooled memory that the queue fills, or memory held for a keeper that is never filled further.
  struct Block {
    std::unique_ptr<std::byte[], Pooled> data;
    std::size_t used = 0;
    const std::byte* held = nullptr;
    std::shared_ptr<const void> keeper;

    const std::byte* bytes() const { return held != nullptr ? held : data.get(); }
    bool fillable() const { return held == nullptr && used < kBlockBytes; }
  };

 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  // Enough to cycle a whole send buffer without going back to the allocator.
  static constexpr std::size_t kSpareBlocks = 256;
  // Blocks kept for any queue once theirs has gone: 16 MiB.
  static constexpr std::size_t kPooledBlocks = 256;
  // How many blocks the process-wide pool holds now.
  static std::size_t pooledBlocks();

  // Blocks filled away from the queue and then added to its end at once.
  class Staging {
   public:
    // Copies data after what is staged; allocates blocks when the spares taken run out.
    void fill(std::span<const std::byte> data);
    std::size_t size() const { return bytes_; }

   private:
    friend class ByteQueue;
    std::vector<Block> blocks_;
    std::size_t filled_ = 0;  // blocks_[0..filled_) hold bytes; the rest are empty spares
    std::size_t bytes_ = 0;
  };

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::byte> data);
  // Adds data at the end without copying it; keeper, which keeps data alive and unchanged, is held
  // until those bytes are dropped. It may be released under the owner's lock: its release must not
  // block.
  void appendHeld(std::span<const std::byte> data, std::shared_ptr<const void> keeper);
  // A staging with spare blocks enough for `bytes`.
  Staging stage(std::size_t bytes);
  // Adds the staged bytes at the end; the staging is left empty.
  void commit(Staging& staging);
  // Takes the staging's blocks back as spares, dropping what they hold.
  void discard(Staging& staging);

  // Copies bytes from the front into out and drops them; returns how many.
  std::size_t read(std::span<std::byte> out);
  // Drops n bytes (at most size()) from the front.
  void drop(std::uint64_t n);
  // Fills pieces with the bytes from `offset` (counted from the front) on, in order, as far as
  // the pieces reach; returns how many it filled.
  std::size_t gather(std::uint64_t offset, std::span<std::span<const std::byte>> pieces) const;
  // Drops everything and gives the memory back.
  void clear();

 private:
  Block takeBlock();
  void recycle(Block block);

  std::deque<Block> blocks_;
  std::size_t head_ = 0;  // bytes already dropped from blocks_.front()
  std::uint64_t size_ = 0;
  std::uint64_t dropped_ = 0;  // bytes dropped since the start: the position of the front
  // Where the last gather started (a block and the position of its first byte), so that gathers
  // at rising offsets do not walk the queue from the front each time.
  mutable std::size_t cursorIndex_ = 0;
  mutable std::uint64_t cursorStart_ = 0;
  std::vector<Block> spare_;
};

}  // namespace quic::detail
