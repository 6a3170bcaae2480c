#include "agent/internal/base/direct_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"

namespace base {
namespace {

constexpr std::int64_t kBlock = static_cast<std::int64_t>(kDirectIoAlignment);

TEST(AlignedBuffer, StartsOnABlockBoundaryAndKeepsItsRoomWhenShrunk) {
  AlignedBuffer buffer;
  auto bytes = buffer.resize(5000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % kDirectIoAlignment, 0u);
  EXPECT_EQ(bytes.size(), 5000u);
  std::byte* first = buffer.data();
  buffer.resize(100);
  EXPECT_EQ(buffer.data(), first);
  EXPECT_EQ(buffer.size(), 100u);
}

// Every shape of range (aligned or not at either end, shorter than a block, spanning several, an
// address that does not line up with the offset) lands byte for byte, in any order, over and
// beside what is already there.
TEST(DirectWriter, EveryRangeLandsExactlyWhateverItsAlignment) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/file.part";
  auto writer = DirectWriter::open(path, 0600);
  ASSERT_TRUE(writer) << writer.error().message();

  std::mt19937 random(7);
  // Blocks of 1 MiB, so that ranges are large enough to be written directly.
  const auto unit = static_cast<std::int64_t>(kDirectWriteMinimum);
  std::vector<std::byte> expected(static_cast<std::size_t>(12 * unit), std::byte{0});
  AlignedBuffer source;
  const auto fill = source.resize(expected.size() + kDirectIoAlignment);
  for (auto& b : fill) b = static_cast<std::byte>(random());

  struct Case {
    std::int64_t offset;
    std::int64_t length;
    std::size_t addressShift;  // how far past an aligned address the bytes start
  };
  const Case cases[] = {
      {0, 4 * unit, 0},                     // aligned both ends
      {4 * unit, 2 * unit + 100, 0},        // unaligned end: the tail goes through the page cache
      {unit + 10, 3 * unit, 10},            // unaligned start, address in step with it
      {5 * unit + 7, 3 * unit, 0},          // address out of step: all through the page cache
      {100, 50, 0},                         // small: through the page cache
      {9 * unit, 3 * unit, 0},              // the end of the file
      {2 * unit, 4 * unit, 0},              // over earlier writes
      {3 * unit - 1, 2, 4095},              // across a block boundary
      {6 * unit + 4096, unit + 8192, 0},    // aligned on a block of the disk, not of 1 MiB
  };
  for (const Case& c : cases) {
    const std::span<const std::byte> bytes(fill.data() + c.addressShift, static_cast<std::size_t>(c.length));
    ASSERT_TRUE(writer->writeAt(bytes, c.offset)) << c.offset;
    std::copy(bytes.begin(), bytes.end(), expected.begin() + c.offset);
  }
  auto text = readFile(path);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const std::byte*>(text->data())));
}

// Reads at any offset and length give the file's bytes, also where the file ends inside a block,
// and a range past the end is an error.
TEST(DirectReader, EveryRangeReadsExactlyAndThePastEndIsRefused) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/stored.bin";
  std::mt19937 random(11);
  std::string content(static_cast<std::size_t>(5 * kBlock + 123), '\0');
  for (char& c : content) c = static_cast<char>(random());
  ASSERT_TRUE(writeFileAtomic(path, content, 0600));
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  DirectReader reader(fd.get(), path);

  AlignedBuffer buffer;
  const std::pair<std::int64_t, std::size_t> ranges[] = {
      {0, 2 * kDirectIoAlignment},  {2 * kBlock, kDirectIoAlignment + 10}, {kBlock + 5, 300},
      {4 * kBlock, kDirectIoAlignment + 123}, {5 * kBlock, 123}, {0, content.size()},
  };
  for (const auto& [offset, length] : ranges) {
    ASSERT_TRUE(reader.readAt(buffer, length, offset)) << offset << "+" << length;
    ASSERT_EQ(buffer.size(), length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), length),
              content.substr(static_cast<std::size_t>(offset), length))
        << offset << "+" << length;
  }
  const auto past = reader.readAt(buffer, 200, 5 * kBlock);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "read " + path + ": the file ends before the range");
}

TEST(DirectWriter, AFolderThatIsNotThereIsAClearError) {
  testsupport::TempDir dir;
  auto writer = DirectWriter::open(dir.path() + "/missing/file.part", 0600);
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().message().find("open " + dir.path() + "/missing/file.part"), std::string::npos)
      << writer.error().message();
}

}  // namespace
}  // namespace base
