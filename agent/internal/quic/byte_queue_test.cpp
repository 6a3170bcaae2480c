#include "agent/internal/quic/byte_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace quic::detail {
namespace {

constexpr std::size_t kBlock = ByteQueue::kBlockBytes;

std::vector<std::byte> pattern(std::size_t n, std::size_t start = 0) {
  std::vector<std::byte> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::byte>((start + i) * 7 % 251);
  return bytes;
}

std::vector<std::byte> joined(const ByteQueue& queue, std::uint64_t offset) {
  std::vector<std::byte> out;
  std::span<const std::byte> pieces[64];
  const std::size_t n = queue.gather(offset, pieces);
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), pieces[i].begin(), pieces[i].end());
  return out;
}

// Bytes come out in order whatever the mix of append, drop and read sizes, across block edges.
TEST(ByteQueue, KeepsOrderAcrossBlocks) {
  ByteQueue queue;
  const auto data = pattern(3 * kBlock + 123);
  std::size_t in = 0, out = 0;
  for (const std::size_t step : {std::size_t{1}, kBlock - 1, std::size_t{2}, kBlock + 5, std::size_t{1000}}) {
    const std::size_t n = std::min(step, data.size() - in);
    queue.append(std::span(data).subspan(in, n));
    in += n;
    std::vector<std::byte> got(step / 2 + 1);
    const std::size_t r = queue.read(got);
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(r), data.begin() + static_cast<std::ptrdiff_t>(out)));
    out += r;
    ASSERT_EQ(queue.size(), in - out);
  }
  queue.append(std::span(data).subspan(in));
  EXPECT_EQ(joined(queue, 0), std::vector<std::byte>(data.begin() + static_cast<std::ptrdiff_t>(out), data.end()));
  queue.drop(queue.size());
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.gather(0, {}), 0u);
}

TEST(ByteQueue, GatherFromAnOffset) {
  ByteQueue queue;
  const auto data = pattern(2 * kBlock + 10);
  queue.append(data);
  queue.drop(100);
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{kBlock - 100}, std::uint64_t{kBlock - 99}, std::uint64_t{2 * kBlock - 91}}) {
    EXPECT_EQ(joined(queue, offset), std::vector<std::byte>(data.begin() + static_cast<std::ptrdiff_t>(100 + offset), data.end()))
        << offset;
  }
  EXPECT_EQ(queue.gather(queue.size(), {}), 0u);
  std::span<const std::byte> one[1];
  ASSERT_EQ(queue.gather(0, one), 1u);
  EXPECT_EQ(one[0].size(), kBlock - 100);
}

// Pointers handed out by gather stay valid while later bytes are appended.
TEST(ByteQueue, GatheredBytesDoNotMove) {
  ByteQueue queue;
  queue.append(pattern(10));
  std::span<const std::byte> first[1];
  ASSERT_EQ(queue.gather(0, first), 1u);
  const std::byte* before = first[0].data();
  queue.append(pattern(5 * kBlock, 10));
  std::span<const std::byte> again[1];
  ASSERT_EQ(queue.gather(0, again), 1u);
  EXPECT_EQ(again[0].data(), before);
  EXPECT_EQ(joined(queue, 0), pattern(5 * kBlock + 10));
}

// Staged copies land after what was appended before them, and small appends continue after the
// staged bytes, whether or not the staging was given enough spare blocks.
TEST(ByteQueue, StagedBytesKeepTheirPlace) {
  ByteQueue queue;
  const auto data = pattern(4 * kBlock + 77);
  queue.append(std::span(data).first(10));
  queue.drop(10);  // leaves spare blocks behind
  queue.append(std::span(data).first(5));
  auto staging = queue.stage(kBlock);  // fewer spares than the fill needs
  staging.fill(std::span(data).subspan(5, 2 * kBlock));
  staging.fill(std::span(data).subspan(5 + 2 * kBlock, 3));
  EXPECT_EQ(staging.size(), 2 * kBlock + 3);
  queue.commit(staging);
  queue.append(std::span(data).subspan(8 + 2 * kBlock));
  EXPECT_EQ(queue.size(), data.size());
  EXPECT_EQ(joined(queue, 0), data);
  EXPECT_EQ(joined(queue, kBlock + 1), std::vector<std::byte>(data.begin() + kBlock + 1, data.end()));
  std::vector<std::byte> out(data.size());
  EXPECT_EQ(queue.read(out), data.size());
  EXPECT_EQ(out, data);

  auto dropped = queue.stage(10);
  dropped.fill(std::span(data).first(10));
  queue.discard(dropped);
  EXPECT_TRUE(queue.empty());
}

// gather remembers where it was; drops from the front and gathers at lower offsets must not
// confuse it.
TEST(ByteQueue, GatherCursorFollowsDrops) {
  ByteQueue queue;
  const auto data = pattern(6 * kBlock);
  queue.append(data);
  std::uint64_t front = 0;
  for (const auto& [drop, offset] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 3 * kBlock + 5}, {kBlock + 2, 2 * kBlock}, {0, 10}, {2 * kBlock, kBlock - 1}, {kBlock - 2, 0}}) {
    queue.drop(drop);
    front += drop;
    EXPECT_EQ(joined(queue, offset), std::vector<std::byte>(data.begin() + static_cast<std::ptrdiff_t>(front + offset), data.end()))
        << drop << " " << offset;
  }
}

// Held bytes are not copied: they come out of the caller's own memory, in their place among copied
// ones, and their keeper is let go once the last of them is dropped, not before. A copy appended
// after held bytes never writes into the caller's memory.
TEST(ByteQueue, HeldBytesStayInTheCallersMemoryUntilDropped) {
  ByteQueue queue;
  const auto data = pattern(3 * kBlock);
  auto held = std::make_shared<const std::vector<std::byte>>(std::vector<std::byte>(data.begin() + 10, data.begin() + 10 + 2 * kBlock));
  const std::weak_ptr<const std::vector<std::byte>> watch = held;
  queue.append(std::span(data).first(10));
  queue.appendHeld(*held, held);
  queue.append(std::span(data).subspan(10 + 2 * kBlock));
  const std::byte* start = held->data();
  held.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(queue.size(), data.size());
  EXPECT_EQ(joined(queue, 0), data);

  std::span<const std::byte> pieces[2];
  ASSERT_EQ(queue.gather(10, pieces), 2u);
  EXPECT_EQ(pieces[0].data(), start);
  EXPECT_EQ(pieces[0].size(), 2 * kBlock);  // the later copy went into a block of the queue's own

  queue.drop(10 + 2 * kBlock - 1);
  EXPECT_FALSE(watch.expired());
  queue.drop(1);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(joined(queue, 0), std::vector<std::byte>(data.begin() + 10 + 2 * kBlock, data.end()));

  // Nothing held is kept by a cleared queue either.
  auto again = std::make_shared<const std::vector<std::byte>>(pattern(100));
  const std::weak_ptr<const std::vector<std::byte>> watchAgain = again;
  queue.appendHeld(*again, again);
  again.reset();
  queue.clear();
  EXPECT_TRUE(watchAgain.expired());
}

// A queue that goes leaves its blocks to the next queues, and the pool never grows past its cap.
TEST(ByteQueue, BlocksOfAGoneQueueServeTheNext) {
  const auto data = pattern(3 * kBlock);
  {
    ByteQueue queue;
    queue.append(data);
  }
  const std::size_t pooled = ByteQueue::pooledBlocks();
  ASSERT_GE(pooled, 3u);
  {
    ByteQueue queue;
    queue.append(data);
    EXPECT_EQ(ByteQueue::pooledBlocks(), pooled - 3);
    EXPECT_EQ(joined(queue, 0), data);
  }
  EXPECT_EQ(ByteQueue::pooledBlocks(), pooled);
  {
    ByteQueue big;
    big.append(pattern((ByteQueue::kPooledBlocks + 10) * kBlock));
  }
  EXPECT_EQ(ByteQueue::pooledBlocks(), ByteQueue::kPooledBlocks);
}

}  // namespace
}  // namespace quic::detail
