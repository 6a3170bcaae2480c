/*
 * Pins down the framing of the transfer protocol over in-memory streams: a record travels as a
 * four-byte length and a JSON body, and a chunk frame is followed by raw bytes that have no prefix
 * of their own. The reading tests build their wire bytes by hand, the writing tests compare what a
 * writer received, and one conversation goes through both sides. A replaced global operator new
 * feeds two thread-local variables, which a scoped watch switches on around a single read. Small
 * writers that stop at a chosen byte or record the buffers they are given stand in for a stream.
 * Error texts are compared in full nearly throughout, so rewording a message in the protocol code
 * breaks these tests.
 */
#include "agent/internal/transfer/quic_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "agent/internal/transfer/memory_stream.h"

// The largest single allocation made on this thread while tracking is on: how the tests see that a
// frame reader does not allocate what a hostile length prefix announces. (GCC cannot see that the
// replaced operator new is malloc, hence the pragma.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Both variables have constant initial values, so operator new can use them from the first
// allocation of the program on without any set-up of their own.
thread_local bool gTrackAllocations = false;
thread_local std::size_t gLargestAllocation = 0;
}  // namespace

// Replaces the allocator for the whole test program, not just for this namespace. The default
// array form calls this one, so vector and string buffers as well as new[] are counted. A request
// for 0 bytes becomes 1, because malloc(0) may return null and that would be taken for exhausted
// memory.
void* operator new(std::size_t n) {
  if (gTrackAllocations) gLargestAllocation = std::max(gLargestAllocation, n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized form
// have to hand it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace transfer {

// Failures show frame records as their JSON.
template <FrameRecord T>
void PrintTo(const T& record, std::ostream* os) {
  *os << base::json::encode(record).value_or("?");
}

namespace {

using namespace std::string_literals;

// Measures from its construction to the end of its scope. Watches must not be nested on one
// thread: an inner one resets the maximum and, when it ends, switches tracking off for the outer
// one too.
class AllocationWatch {
 public:
  AllocationWatch() {
    gLargestAllocation = 0;
    gTrackAllocations = true;
  }
  ~AllocationWatch() { gTrackAllocations = false; }
  std::size_t largest() const { return gLargestAllocation; }
};

// Most significant byte first, each cast keeping the low eight bits: 67'108'865 is 0x04000001 and
// gives the bytes 04 00 00 01.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// Builds the wire form without writeFrame, so a reading test does not depend on the writer being
// right.
std::string frame(std::string_view body) { return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// Only a view: the characters must outlive the span. Literals do, and the tests otherwise pass
// named strings.
std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The JSON body that writeFrame puts on the wire, after checking that the prefix gives its length.
template <class T>
std::string bodyOf(const T& record) {
  // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a function
  // returning a string cannot do. With fewer than four bytes on the wire, substr(4) throws
  // std::out_of_range and the test fails there.
  MemoryWriter writer;
  EXPECT_TRUE(writeFrame(writer, record));
  const std::string& wire = writer.data();
  EXPECT_GE(wire.size(), 4u);
  EXPECT_EQ(wire.substr(0, 4), prefix(static_cast<std::uint32_t>(wire.size() - 4)));
  return wire.substr(4);
}

// What a default Manifest looks like on the wire. The manifest key is written even when nothing is
// set, and a missing chunk list is null, not an empty array.
constexpr std::string_view kZeroManifest =
    R"({"path":"","size":0,"modifiedAt":"0001-01-01T00:00:00Z","chunkSizeBytes":0,"chunks":null})";

// An accepted of false is still written, while an empty operation, error, sha256 or missingIndexes
// and a zero index or length vanish. Chunk 0 therefore travels without an index key, and a reader
// has to take the missing key as 0.
TEST(FrameRecords, WriteKeysInOrderAndLeaveOutZeroOptionalKeys) {
  const struct {
    std::string name;
    // A function instead of a record, since the rows hold different record types and bodyOf is a
    // template.
    std::function<std::string()> body;
    std::string json;
  } cases[] = {
      {"download hello", [] { return bodyOf(transferHello{1, "t-1", "connect:t-1", "tok", {}, "download"}); },
       R"({"version":1,"transferId":"t-1","sourceAgentId":"connect:t-1","token":"tok","manifest":)" +
           std::string(kZeroManifest) + R"(,"operation":"download"})"},
      {"hello without operation", [] { return bodyOf(transferHello{1, "t", "a", "k", {}, ""}); },
       R"({"version":1,"transferId":"t","sourceAgentId":"a","token":"k","manifest":)" + std::string(kZeroManifest) +
           "}"},
      {"refusal", [] { return bodyOf(transferAccept{false, "assignment is not ready", {}, {}}); },
       R"({"accepted":false,"error":"assignment is not ready","manifest":)" + std::string(kZeroManifest) + "}"},
      {"acceptance", [] { return bodyOf(transferAccept{true, "", {0, 2}, {}}); },
       R"({"accepted":true,"missingIndexes":[0,2],"manifest":)" + std::string(kZeroManifest) + "}"},
      {"completion", [] { return bodyOf(chunkFrame{"complete", 0, 0, ""}); }, R"({"kind":"complete"})"},
      {"chunk 0", [] { return bodyOf(chunkFrame{"chunk", 0, 5, "ab"}); },
       R"({"kind":"chunk","length":5,"sha256":"ab"})"},
      {"chunk 3", [] { return bodyOf(chunkFrame{"chunk", 3, 5, "ab"}); },
       R"({"kind":"chunk","index":3,"length":5,"sha256":"ab"})"},
      {"bare acknowledgement", [] { return bodyOf(chunkAck{true, 0, "", ""}); }, R"({"accepted":true})"},
      {"refused chunk", [] { return bodyOf(chunkAck{false, 2, "checksum mismatch", "corrupt"}); },
       R"({"accepted":false,"index":2,"error":"checksum mismatch","integrityStatus":"corrupt"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.body(), c.json) << c.name;
}

// A conversation written frame by frame reads back the same, whatever pieces the stream delivers.
TEST(Frames, ReadBackWhatWasWrittenWhateverThePieceSize) {
  // The values agree with each other: chunks of 4 and 3 bytes at offsets 0 and 4 make up the size
  // of 7. The time has nanoseconds down to the last digit, so any rounding on the way shows as a
  // difference.
  Manifest manifest{.path = "Photos/a.jpg",
                    .size = 7,
                    .modifiedAt = base::Time(std::chrono::nanoseconds(1'709'296'205'123'456'789)),
                    .chunkSizeBytes = 4,
                    .chunks = std::vector<Chunk>{{0, 0, 4, std::string(64, 'a')}, {1, 4, 3, std::string(64, 'b')}}};
  const transferHello hello{1, "t-9", "agent-1", "secret", manifest, "upload"};
  const transferAccept accept{true, "", {1}, {}};
  const chunkFrame chunk{"chunk", 1, 3, std::string(64, 'b')};
  const std::string data = "xyz";
  const chunkAck ack{true, 1, "", ""};
  const chunkFrame complete{"complete", 0, 0, ""};

  MemoryWriter writer(5);  // partial writes too
  ASSERT_TRUE(writeFrame(writer, hello));
  ASSERT_TRUE(writeFrame(writer, accept));
  ASSERT_TRUE(writeFrameWithData(writer, chunk, bytesOf(data)));
  ASSERT_TRUE(writeFrame(writer, ack));
  ASSERT_TRUE(writeFrame(writer, complete));

  // One byte at a time splits every prefix, three splits a prefix into 3 + 1, and SIZE_MAX sets no
  // limit, which shows that a read does not run on into the next frame.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE(piece);
    MemoryReader reader(writer.data(), piece);
    transferHello gotHello;
    transferAccept gotAccept;
    chunkFrame gotChunk;
    // Sized beforehand, because raw chunk bytes carry no length of their own; a receiver knows it
    // only from the chunk frame just read.
    std::string gotData(3, '\0');
    chunkAck gotAck;
    chunkFrame gotComplete;
    ASSERT_TRUE(readFrame(reader, gotHello));
    ASSERT_TRUE(readFrame(reader, gotAccept));
    ASSERT_TRUE(readFrame(reader, gotChunk));
    // Must come between the chunk frame and the acknowledgement. Skipping it would make the next
    // readFrame take "xyz" and one more byte for a length.
    ASSERT_TRUE(readFull(reader, std::as_writable_bytes(std::span(gotData))));
    ASSERT_TRUE(readFrame(reader, gotAck));
    ASSERT_TRUE(readFrame(reader, gotComplete));
    EXPECT_EQ(gotHello, hello);
    EXPECT_EQ(gotAccept, accept);
    EXPECT_EQ(gotChunk, chunk);
    EXPECT_EQ(gotData, data);
    EXPECT_EQ(gotAck, ack);
    EXPECT_EQ(gotComplete, complete);
    EXPECT_TRUE(reader.rest().empty());
  }
}

// Tries both sides of the limit: 0 and 64 MiB + 1 are refused, 64 MiB is read. The largest 32-bit
// value is there to show that the length is handled as unsigned.
TEST(ReadFrame, AcceptsLengthsFromOneByteTo64MiBOnly) {
  const std::string after = "next";
  const struct {
    std::uint32_t length;
    std::string error;
  } refused[] = {
      {0, "protocol frame length 0 is invalid"},
      {67'108'865, "protocol frame length 67108865 is invalid"},
      {0xFFFF'FFFF, "protocol frame length 4294967295 is invalid"},
  };
  for (const auto& c : refused) {
    const std::string wire = prefix(c.length) + after;
    MemoryReader reader(wire);
    chunkAck ack;
    // Started after the wire, reader and record exist, so that only the allocations of readFrame
    // count.
    AllocationWatch watch;
    auto status = readFrame(reader, ack);
    // Taken before the checks, whose messages and strings allocate while the watch is still on.
    const std::size_t largest = watch.largest();
    ASSERT_FALSE(status) << c.length;
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(reader.rest(), after) << "nothing past the prefix is read";
    EXPECT_LT(largest, 1024u) << "nothing is allocated for the body";
  }

  std::string largest = R"({"kind":"complete"})";
  // The 19 bytes of JSON are padded to exactly 67'108'864, the largest length allowed.
  largest.resize(67'108'864, ' ');  // white space after the value is allowed
  const std::string wire = frame(largest);
  MemoryReader reader(wire);
  chunkFrame got;
  ASSERT_TRUE(readFrame(reader, got));
  EXPECT_EQ(got.kind, "complete");
}

// Ending before the first byte of a part is "EOF", ending inside it "unexpected EOF", and the text
// names the part: prefix or body. Both carry the kind EndOfStream, so callers can test the kind
// without parsing the text.
TEST(ReadFrame, ReportsWhereTheStreamEnded) {
  const struct {
    // An owning string, since one row holds zero bytes; its literal needs the s suffix, as a plain
    // one would end at the first zero.
    std::string wire;
    std::string error;
  } cases[] = {
      {"", "read protocol frame length: EOF"},
      {"\0\0"s, "read protocol frame length: unexpected EOF"},
      {prefix(10), "read protocol frame: EOF"},
      {prefix(10) + R"({"kin)", "read protocol frame: unexpected EOF"},
  };
  for (const auto& c : cases) {
    MemoryReader reader(c.wire, 1);
    chunkFrame got;
    auto status = readFrame(reader, got);
    ASSERT_FALSE(status) << c.error;
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_TRUE(status.error().is(base::Kind::EndOfStream)) << c.error;
  }

  const std::string oneByte(1, '\0');
  // The stream delivers one byte of the prefix and then fails with this error instead of ending.
  // The reader has to add its context in front and keep the kind.
  MemoryReader reset(oneByte, SIZE_MAX, base::Error("connection reset").withKind(base::Kind::ConnectionReset));
  chunkFrame got;
  auto status = readFrame(reset, got);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "read protocol frame length: connection reset");
  EXPECT_TRUE(status.error().is(base::Kind::ConnectionReset));
}

// The announced 64 MiB passes the length check, so here the reading itself must hold back: the
// buffer may grow only as bytes arrive. With 100 bytes delivered, no single allocation may exceed
// 256 KiB.
TEST(ReadFrame, AHostileLengthCostsOnlyTheBytesThatArrive) {
  const std::string wire = prefix(67'108'864) + std::string(100, ' ');
  MemoryReader reader(wire);
  transferAccept got;
  AllocationWatch watch;
  auto status = readFrame(reader, got);
  const std::size_t largest = watch.largest();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "read protocol frame: unexpected EOF");
  EXPECT_LE(largest, 256u * 1024);
}

// The length prefix is right in each row, so the refusal comes from decoding the body. A second
// value after the first is an error, although trailing white space is not.
TEST(ReadFrame, RefusesBodiesThatAreNotOneObjectOfTheRecord) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"kind":"chunk"}x)", "decode protocol frame: invalid character 'x' after top-level value"},
      {R"({"kind":"chunk"}{})", "decode protocol frame: invalid character '{' after top-level value"},
      {"[1]", "decode protocol frame: json: cannot unmarshal array into value of type object"},
      {R"("chunk")", "decode protocol frame: json: cannot unmarshal string into value of type object"},
      {R"({"kind":1})", "decode protocol frame: json: cannot unmarshal number into field \"kind\" of type string"},
      {R"({"kind":"chunk","length":1.5})",
       "decode protocol frame: json: cannot unmarshal number 1.5 into field \"length\" of type int64"},
      {"{", "decode protocol frame: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    const std::string wire = frame(c.body);
    MemoryReader reader(wire);
    chunkFrame got;
    auto status = readFrame(reader, got);
    ASSERT_FALSE(status) << c.body;
    EXPECT_EQ(status.error().message(), c.error);
  }
}

// The unknown key holds a nested array and object, so skipping it means skipping a whole value and
// still finding the SHA256 key behind it.
TEST(ReadFrame, MatchesKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  const std::string wire = frame(R"({"KIND":"chunk","Index":4,"length":9,"extra":[1,{}],"SHA256":"ff"})");
  MemoryReader reader(wire);
  chunkFrame got;
  ASSERT_TRUE(readFrame(reader, got));
  EXPECT_EQ(got, (chunkFrame{"chunk", 4, 9, "ff"}));
}

// The length here is the field inside the JSON, which announces the raw bytes to follow, not the
// prefix of the frame. Checking it in readFrame stops a caller from sizing a buffer by -1 or
// INT64_MAX.
TEST(ReadFrame, RefusesChunkFramesAnnouncingImpossibleLengthsBeforeTheirBytes) {
  const std::string bytes = "raw chunk bytes";
  for (const std::int64_t length : {std::int64_t{-1}, std::int64_t{67'108'865}, INT64_MAX}) {
    const std::string wire = frame(R"({"kind":"chunk","length":)" + std::to_string(length) + "}") + bytes;
    MemoryReader reader(wire);
    chunkFrame got;
    auto status = readFrame(reader, got);
    ASSERT_FALSE(status) << length;
    EXPECT_EQ(status.error().message(), "protocol chunk frame length " + std::to_string(length) + " is invalid");
    // The frame itself has been consumed, but none of the chunk bytes behind it.
    EXPECT_EQ(reader.rest(), bytes);
  }
  // Exactly 64 MiB is accepted even though no chunk bytes follow: readFrame leaves them to the
  // caller.
  const std::string wire = frame(R"({"kind":"chunk","length":67108864})");
  MemoryReader reader(wire);
  chunkFrame got;
  EXPECT_TRUE(readFrame(reader, got));
}

// Takes `budget` bytes, `piece` at a time, then fails with `error` or, without one, takes nothing.
class FailingWriter final : public ByteWriter {
 public:
  FailingWriter(std::size_t budget, std::size_t piece, std::optional<base::Error> error)
      : budget_(budget), piece_(piece), error_(std::move(error)) {}
  // With a budget of 5 and pieces of 2, eight bytes are taken as 2, 2 and 1; each later call gets
  // the error or 0.
  base::Result<std::size_t> write(std::span<const std::byte> bytes) override {
    if (budget_ == 0) {
      if (error_) return base::fail(*error_);
      // A success that took nothing. The caller has to notice the lack of progress itself, or it
      // would loop forever.
      return 0;
    }
    // The smallest of the three, so the budget cannot drop below zero and the count never exceeds
    // what was offered.
    const std::size_t n = std::min({bytes.size(), budget_, piece_});
    budget_ -= n;
    return n;
  }

 private:
  std::size_t budget_;
  std::size_t piece_;
  std::optional<base::Error> error_;
};

// Each budget ends in a chosen part of the frame. Index 0 is left out, so the body is 41 bytes and
// frameBytes is 45: budgets 0 and 3 stop in the prefix, 4 and 44 in the body, 45 and 48 in the
// four chunk bytes.
TEST(WriteFrame, SaysWhichPartOfTheFrameFailed) {
  const chunkFrame chunk{"chunk", 0, 4, "ab"};
  const std::size_t frameBytes = 4 + bodyOf(chunk).size();
  const base::Error reset("stream reset");
  const struct {
    std::size_t budget;
    std::optional<base::Error> error;
    std::string message;
  } cases[] = {
      {0, reset, "write protocol frame length: stream reset"},
      {3, reset, "write protocol frame length: stream reset"},
      {0, std::nullopt, "write protocol frame length: short write"},
      {4, reset, "write protocol frame: stream reset"},
      {frameBytes - 1, std::nullopt, "write protocol frame: short write"},
      {frameBytes, reset, "stream reset"},  // inside the chunk bytes: the writer's own error
      {frameBytes + 3, std::nullopt, "short write"},
  };
  for (const auto& c : cases) {
    // Pieces of two bytes make the failure come after partial writes as well: a budget of 3 is
    // used up as 2 + 1 before the prefix is complete.
    FailingWriter writer(c.budget, 2, c.error);
    auto status = writeFrameWithData(writer, chunk, bytesOf("data"));
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
  }
}

// The path alone fills the 64 MiB, so its quotes and the other keys push the body over. The
// refusal must come before the first byte, or the peer would be left with a broken frame.
TEST(WriteFrame, RefusesBodiesAbove64MiB) {
  const transferHello hello{1, "t", "a", "k", Manifest{.path = std::string(67'108'864, 'p')}, "upload"};
  MemoryWriter writer;
  auto status = writeFrame(writer, hello);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "protocol frame is too large");
  EXPECT_TRUE(writer.data().empty());
}

// Keeps what writeParts was handed, to see whether chunk bytes were copied on the way.
class PartsRecorder final : public ByteWriter {
 public:
  // Takes everything without recording it, so a frame sent this way would leave seen empty and
  // fail the size check.
  base::Result<std::size_t> write(std::span<const std::byte> bytes) override { return bytes.size(); }
  base::Status writeParts(std::span<const std::span<const std::byte>> parts, std::size_t& written) override {
    written = 0;
    for (const auto part : parts) {
      seen.push_back(part);
      written += part.size();
    }
    return {};
  }
  // Views, not copies. The first one points into a buffer the test does not own, so after the call
  // only its size may be used; the second points at the test's own data.
  std::vector<std::span<const std::byte>> seen;
};

TEST(WriteFrameWithData, HandsTheCallersBytesOverUncopied) {
  const std::string data = "0123456789";
  const chunkFrame chunk{"chunk", 2, 10, "ab"};
  PartsRecorder writer;
  ASSERT_TRUE(writeFrameWithData(writer, chunk, bytesOf(data)));
  ASSERT_EQ(writer.seen.size(), 2u);
  EXPECT_EQ(writer.seen[0].size(), 4 + bodyOf(chunk).size()) << "prefix and body in one buffer";
  // Equal addresses prove that nothing was copied; equal contents would not. The casts let a byte
  // pointer be compared with a char pointer, and keep gtest from printing it as text.
  EXPECT_EQ(static_cast<const void*>(writer.seen[1].data()), static_cast<const void*>(data.data()));
  EXPECT_EQ(writer.seen[1].size(), data.size());

  // The recorder keeps no bytes of its own, so an ordinary writer checks that the contents and
  // their order are right too.
  MemoryWriter memory;
  ASSERT_TRUE(writeFrameWithData(memory, chunk, bytesOf(data)));
  EXPECT_EQ(memory.data(), frame(bodyOf(chunk)) + data);
}

// Sending four bytes after announcing three would make the receiver read the fourth as the start
// of the next prefix. Nothing may be written, so the stream stays at a frame boundary.
TEST(WriteFrameWithData, RefusesBytesThatDifferFromTheAnnouncedLength) {
  MemoryWriter writer;
  auto status = writeFrameWithData(writer, chunkFrame{"chunk", 0, 3, "ab"}, bytesOf("four"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "chunk frame announces 3 bytes but 4 were given");
  EXPECT_TRUE(writer.data().empty());
}

TEST(WriteAll, OffersTheRestAfterPartialWritesAndStopsOnNoProgress) {
  // Eight bytes go out as 3, 3 and 2.
  MemoryWriter slow(3);
  ASSERT_TRUE(writeAll(slow, bytesOf("abcdefgh")));
  EXPECT_EQ(slow.data(), "abcdefgh");

  // Takes five of the eight bytes and then reports 0 taken, which must end as "short write".
  FailingWriter stuck(5, 2, std::nullopt);
  auto status = writeAll(stuck, bytesOf("abcdefgh"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "short write");

  // The writer's own error passes through with its kind and without added context.
  FailingWriter broken(5, 2, base::Error("broken pipe").withKind(base::Kind::BrokenPipe));
  status = writeAll(broken, bytesOf("abcdefgh"));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(base::Kind::BrokenPipe));
  EXPECT_EQ(status.error().message(), "broken pipe");
}

// The generic decoder sets the standard: whatever it accepts or refuses, decodeAccept must match
// in value or in message, so no expected results are listed.
TEST(DecodeAccept, GivesWhatTheGenericDecoderGivesWithoutADocumentTree) {
  // The second checksum is in capitals, to compare how both decoders treat hex digits of either
  // case.
  const std::string chunks = R"([{"index":0,"offset":0,"length":65536,"sha256":")" + std::string(64, 'a') +
                             R"("},{"index":1,"offset":65536,"length":7,"sha256":")" + std::string(64, 'B') + R"("}])";
  const std::string manifest = R"({"path":"docs/a.bin","size":65543,"modifiedAt":"2026-01-02T03:04:05Z",)"
                               R"("chunkSizeBytes":65536,"chunks":)" + chunks + "}";
  const std::string answers[] = {
      R"({"accepted":true,"manifest":)" + manifest + "}",
      R"({"accepted":true,"missingIndexes":[0,3,9],"manifest":{"path":"","size":0,"chunkSizeBytes":0,"chunks":null}})",
      R"({"accepted":false,"error":"assignment is not ready"})",
      R"({"ACCEPTED":true,"Manifest":)" + manifest + R"(,"extra":1.5,"more":"x","none":null})",
      R"({"accepted":true,"accepted":false})",                       // a repeated key
      R"({"accepted":"yes"})",                                       // a wrong type
      R"({"accepted":true,"extra":{"nested":[1]},"manifest":)" + manifest + "}",  // left to the generic decoder
      R"({"accepted":true,"manifest":)" + manifest + "} trailing",
      R"([true])",
      R"("a bare string")",
      "7",
      "null",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer.substr(0, 80));
    const auto streamed = decodeAccept(answer);
    const auto generic = base::json::decode<transferAccept>(answer);
    // The message is built only when exactly one decoder failed, so it picks the one that holds an
    // error.
    ASSERT_EQ(streamed.has_value(), generic.has_value()) << (streamed ? generic.error() : streamed.error()).message();
    if (streamed) {
      EXPECT_EQ(*streamed, *generic);
    } else {
      EXPECT_EQ(streamed.error().message(), generic.error().message());
    }
  }
  // A large answer that only the costly way could read is refused instead.
  const std::string padded = R"({"accepted":true,"extra":{"pad":")" + std::string(kGenericAcceptBytes, 'x') + R"("}})";
  // The nested object is what calls for the generic decoder, and its padding alone is
  // kGenericAcceptBytes long, so the whole answer exceeds that size. This is the one place where
  // the two decoders may differ.
  const auto refused = decodeAccept(padded);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is not in the form of an answer frame"), std::string::npos);
}

}  // namespace
}  // namespace transfer
