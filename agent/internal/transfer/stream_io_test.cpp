/*
 * Runs QuicStreamIO and the frame codec over an in-memory stream in place of a QUIC connection.
 * RecordingStream notes the address and content of each part written, can fail from a chosen write
 * on, and serves reads from a string. The tests use it to show that chunk bytes are handed over in
 * place, that an error tells the frame from the chunk, and that reads pass the end of stream on.
 * No idle limit is set, so the empty setDeadline is enough.
 */
#include "agent/internal/transfer/stream_io.h"

#include <gtest/gtest.h>

#include <cstring>

namespace transfer {
namespace {

// Records every write where the caller's bytes lay; fails the write numbered failAt (from 0).
class RecordingStream final : public quic::Stream {
 public:
  // The pointer serves only for comparing addresses; the string is a copy, which stays readable
  // after the writer's buffer is gone.
  struct Write {
    const std::byte* data;
    std::string bytes;
  };
  std::vector<Write> writes;
  // No count of writes equals -1, so by default nothing fails.
  int failAt = -1;
  std::string incoming;

  std::int64_t id() const override { return 0; }
  base::Result<std::size_t> write(std::span<const std::byte> data) override {
    const std::span<const std::byte> parts[1] = {data};
    return writeParts(parts);
  }
  base::Result<std::size_t> writeParts(std::span<const std::span<const std::byte>> parts) override {
    std::size_t total = 0;
    for (const auto part : parts) {
      // The size is the number of parts recorded so far: with failAt 1 the first part passes and
      // the second fails. A failed part is not recorded, so the count stands still and later
      // writes fail too.
      if (static_cast<int>(writes.size()) == failAt) {
        return base::fail(base::Error("stream reset by peer").withKind(base::Kind::ConnectionReset));
      }
      writes.push_back({part.data(), std::string(reinterpret_cast<const char*>(part.data()), part.size())});
      total += part.size();
    }
    return total;
  }
  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    ++reads;
    if (incoming.empty()) return base::fail(endOfStreamError());
    const std::size_t n = std::min(buffer.size(), incoming.size());
    std::memcpy(buffer.data(), incoming.data(), n);
    incoming.erase(0, n);
    return n;
  }
  base::Status closeWrite() override { return {}; }
  void close() override {}
  void setDeadline(quic::Clock::time_point) override {}

  int reads = 0;
};

// The last field is 64 repeated letters, not computed from the data; it only has to come back
// equal.
chunkFrame frameFor(std::span<const std::byte> data) {
  return {std::string(kChunkFrameKind), 1, static_cast<std::int64_t>(data.size()), std::string(64, 'b')};
}

TEST(QuicStreamIO, AChunkGoesToTheTransportFromTheCallersBuffer) {
  auto stream = std::make_shared<RecordingStream>();
  QuicStreamIO io(stream);
  const std::vector<std::byte> chunk(4096, std::byte{7});
  ASSERT_TRUE(writeFrameWithData(io, frameFor(chunk), chunk));

  // Write 0 is the whole frame, write 1 the chunk behind it.
  ASSERT_EQ(stream->writes.size(), 2u);
  EXPECT_EQ(stream->writes[1].data, chunk.data());  // not gathered into another buffer first
  EXPECT_EQ(stream->writes[1].bytes.size(), chunk.size());
  // What went out reads back as the same frame and bytes.
  RecordingStream echo;
  echo.incoming = stream->writes[0].bytes + stream->writes[1].bytes;
  // The deleter does nothing because echo lives on the stack; echo is declared first and so
  // outlives the reader.
  QuicStreamIO reader(std::shared_ptr<quic::Stream>(&echo, [](quic::Stream*) {}));
  chunkFrame frame;
  ASSERT_TRUE(readFrame(reader, frame));
  EXPECT_EQ(frame, frameFor(chunk));
  std::vector<std::byte> bytes(chunk.size());
  ASSERT_TRUE(readFull(reader, bytes));
  EXPECT_TRUE(bytes == chunk);
}

TEST(QuicStreamIO, FailuresAreAttributedToThePartThatFailed) {
  const std::vector<std::byte> chunk(100, std::byte{1});
  struct Case {
    int failAt;
    const char* error;
  } cases[] = {
      {0, "write protocol frame length: stream reset by peer"},
      {1, "stream reset by peer"},  // within the chunk bytes: the transport's own error
  };
  for (const auto& test : cases) {
    auto stream = std::make_shared<RecordingStream>();
    stream->failAt = test.failAt;
    QuicStreamIO io(stream);
    const base::Status status = writeFrameWithData(io, frameFor(chunk), chunk);
    ASSERT_FALSE(status) << test.failAt;
    EXPECT_EQ(status.error().message(), test.error);
    // The kind has to survive the prefix that the codec puts before the message in the first case.
    EXPECT_TRUE(status.error().is(base::Kind::ConnectionReset));
  }
}

TEST(QuicStreamIO, ReadsPassTheTransportsEndOfStreamThroughAndSkipEmptyBuffers) {
  auto stream = std::make_shared<RecordingStream>();
  QuicStreamIO io(stream);
  // Nothing is incoming, so asking the transport here would give the end of stream instead of 0.
  EXPECT_EQ(io.read({}).value(), 0u);
  EXPECT_EQ(stream->reads, 0);
  std::byte buffer[4];
  auto end = io.read(buffer);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(base::Kind::EndOfStream));
}

}  // namespace
}  // namespace transfer
