#include "agent/internal/base/reusable_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// The owner refills a buffer that came back, and never one that a send still holds.
TEST(ReusableBuffer, RefillsOnlyABufferNobodyElseHolds) {
  ReusableBuffer<std::string> buffers;
  std::string& first = buffers.take();
  first = "chunk 1";
  std::shared_ptr<const void> send = buffers.keeper();

  std::string& second = buffers.take();
  EXPECT_NE(&second, &first);
  EXPECT_EQ(first, "chunk 1");  // still as the send holds it
  EXPECT_EQ(&buffers.taken(), &second);

  send.reset();  // the first comes back
  EXPECT_EQ(&buffers.take(), &first);
  EXPECT_EQ(buffers.taken(), "chunk 1");  // refilled in place, not made anew
}

// A buffer lent out lives on with its holder after the owner has gone.
TEST(ReusableBuffer, ALentBufferOutlivesItsOwner) {
  std::shared_ptr<const void> send;
  {
    ReusableBuffer<std::string> buffers;
    buffers.take() = "held";
    send = buffers.keeper();
  }
  EXPECT_EQ(*static_cast<const std::string*>(send.get()), "held");
}

}  // namespace
}  // namespace base
