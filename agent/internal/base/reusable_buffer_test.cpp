#include "agent/internal/base/reusable_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// The owner refills its buffer in place once nobody else holds it, and never one that is still held.
TEST(ReusableBuffer, RefillsOnlyABufferNobodyElseHolds) {
  ReusableBuffer<std::string> buffers;
  std::string& first = buffers.take();
  first = "chunk 1";
  std::shared_ptr<const void> send = buffers.keeper();

  std::string& second = buffers.take();
  EXPECT_NE(&second, &first);
  EXPECT_EQ(first, "chunk 1");  // still as the send holds it
  EXPECT_EQ(&buffers.taken(), &second);

  send = buffers.keeper();
  send.reset();
  EXPECT_EQ(&buffers.take(), &second);
}

}  // namespace
}  // namespace base
