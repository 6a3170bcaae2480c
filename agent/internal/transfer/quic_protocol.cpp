/*
 * Moves length-prefixed frames over the ByteReader and ByteWriter interfaces. On the way out,
 * writeEncodedFrame fills in the prefix room left by the encoder and sends the frame and then the
 * chunk bytes; a running count of bytes taken decides how a failure is worded. On the way in,
 * readFrameBody checks the prefix and collects the body in growing steps, and decodeFrameBody
 * turns it into a record. Chunk bytes are not read here, so a caller must take those announced by
 * one frame before reading the next.
 */
#include "agent/internal/transfer/quic_protocol.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace transfer {

namespace {

// First allocation for a frame body; larger bodies grow the buffer as their bytes arrive.
constexpr std::size_t kInitialBodyBytes = 64 * 1024;

// writeAll that also counts what was taken, for callers that must say where a failure happened.
base::Status writeCounted(ByteWriter& writer, std::span<const std::byte> bytes, std::size_t& written) {
  while (!bytes.empty()) {
    auto n = writer.write(bytes);
    if (!n) return base::fail(std::move(n.error()));
    // Taking nothing leaves bytes unchanged, so going on could loop forever.
    if (*n == 0) return base::fail("short write");
    // Clamped because subspan past the end is undefined, should a writer report more than it was
    // offered.
    const std::size_t taken = std::min(*n, bytes.size());
    written += taken;
    bytes = bytes.subspan(taken);
  }
  return {};
}

// Differs from endOfStreamError in text only; the kind stays the same, so callers that test for
// EndOfStream match both.
base::Error unexpectedEndOfStreamError() {
  return base::Error("unexpected EOF").withKind(base::Kind::EndOfStream);
}

// Fills buffer[filled, end). `before` counts bytes of the same logical read taken earlier, so that
// the end of the stream after any of them reads "unexpected EOF".
base::Status fillFrom(ByteReader& reader, std::span<std::byte> buffer, std::size_t filled, std::size_t before,
                      Sha256Hasher* hasher = nullptr) {
  while (filled < buffer.size()) {
    auto n = reader.read(buffer.subspan(filled));
    if (!n) {
      if (n.error().is(base::Kind::EndOfStream) && before + filled > 0) return base::fail(unexpectedEndOfStreamError());
      return base::fail(std::move(n.error()));
    }
    if (*n == 0) return base::fail("read returned neither data nor an error");
    const std::size_t arrived = std::min(*n, buffer.size() - filled);
    if (hasher != nullptr) hasher->update(buffer.subspan(filled, arrived));
    filled += arrived;
  }
  return {};
}

// Most significant byte first: 00 01 00 02 gives 65538.
std::uint32_t decodeLength(const std::array<std::byte, detail::kPrefixBytes>& prefix) {
  std::uint32_t n = 0;
  for (const std::byte b : prefix) n = (n << 8) | std::to_integer<std::uint32_t>(b);
  return n;
}

}  // namespace

base::Status ByteWriter::writeParts(std::span<const std::span<const std::byte>> parts, std::size_t& written) {
  written = 0;
  for (const std::span<const std::byte> part : parts) {
    if (base::Status status = writeCounted(*this, part, written); !status) return status;
  }
  return {};
}

// The keeper is left unnamed because this default does not use it: the bytes go through write like
// any others.
base::Status ByteWriter::writeHeld(std::span<const std::byte> bytes, const std::shared_ptr<const void>&,
                                   std::size_t& written) {
  written = 0;
  return writeCounted(*this, bytes, written);
}

base::Error endOfStreamError() { return base::Error("EOF").withKind(base::Kind::EndOfStream); }

base::Status writeAll(ByteWriter& writer, std::span<const std::byte> bytes) {
  std::size_t written = 0;
  return writeCounted(writer, bytes, written);
}

base::Status readFull(ByteReader& reader, std::span<std::byte> buffer) { return fillFrom(reader, buffer, 0, 0); }

base::Status readFull(ByteReader& reader, std::span<std::byte> buffer, Sha256Hasher& hasher) {
  return fillFrom(reader, buffer, 0, 0, &hasher);
}

base::Status writeFrameWithData(ByteWriter& writer, const chunkFrame& frame, std::span<const std::byte> data,
                                const std::shared_ptr<const void>& keeper) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
  if (frame.length < 0 || static_cast<std::uint64_t>(frame.length) != data.size()) {
    return base::fail(fmt::format("chunk frame announces {} bytes but {} were given", frame.length, data.size()));
  }
  auto encoded = detail::encodeFrame(frame);
  if (!encoded) return base::fail(std::move(encoded.error()));
  return detail::writeEncodedFrame(writer, *encoded, data, keeper);
}

namespace detail {

base::Status writeEncodedFrame(ByteWriter& writer, std::string& frame, std::span<const std::byte> data,
                               const std::shared_ptr<const void>& keeper) {
  // The frame must hold at least the prefix room, or this subtraction wraps; encodeFrame starts
  // every frame with it.
  const std::size_t bodyBytes = frame.size() - kPrefixBytes;
  if (bodyBytes == 0 || bodyBytes > static_cast<std::size_t>(kMaxFrameBytes)) {
    return base::fail("protocol frame is too large");
  }
  // Big-endian, the order decodeLength expects: a body of 300 bytes gives 00 00 01 2C.
  for (std::size_t i = 0; i < kPrefixBytes; ++i) {
    frame[i] = static_cast<char>((bodyBytes >> (8 * (kPrefixBytes - 1 - i))) & 0xFF);
  }
  const std::array<std::span<const std::byte>, 2> parts{std::as_bytes(std::span(frame)), data};
  const bool held = keeper != nullptr && !data.empty();
  std::size_t written = 0;
  // The data joins the frame in one call only when it is present and has no keeper; held data
  // follows through writeHeld, once the frame has gone out whole.
  base::Status status = writer.writeParts(std::span(parts).first(data.empty() || held ? 1 : 2), written);
  if (status && held) {
    std::size_t dataWritten = 0;
    status = writer.writeHeld(data, keeper, dataWritten);
    written += dataWritten;
  }
  if (status) return {};
  // The count locates the failure. For a 100-byte body the frame is 104 bytes: 2 taken means the
  // prefix failed, 50 the body, and 104 or more the chunk data.
  if (written < kPrefixBytes) return base::failWrap("write protocol frame length", std::move(status.error()));
  if (written < frame.size()) return base::failWrap("write protocol frame", std::move(status.error()));
  return status;  // within the chunk bytes: the writer's own error
}

base::Result<std::string> readFrameBody(ByteReader& reader) {
  std::array<std::byte, kPrefixBytes> prefix{};
  if (base::Status status = readFull(reader, prefix); !status) {
    return base::failWrap("read protocol frame length", std::move(status.error()));
  }
  const std::uint32_t length = decodeLength(prefix);
  if (length == 0 || length > kMaxFrameBytes) {
    return base::fail(fmt::format("protocol frame length {} is invalid", length));
  }

  // Grows by doubling as bytes arrive: a peer that announces 64 MiB and sends little costs little.
  std::string body;
  std::size_t filled = 0;
  while (filled < length) {
    // A 200 KiB body is read in windows ending at 64, 128 and 200 KiB.
    const std::size_t next = std::min<std::size_t>(length, std::max(kInitialBodyBytes, 2 * body.size()));
    body.resize(next);
    // Built anew in each round, since resize may have moved the storage.
    const std::span<std::byte> window = std::as_writable_bytes(std::span(body)).subspan(filled);
    // Passing filled as the earlier count makes an end of stream at a window boundary read
    // "unexpected EOF"; before the first body byte it stays the reader's own "EOF".
    if (base::Status status = fillFrom(reader, window, 0, filled); !status) {
      return base::failWrap("read protocol frame", std::move(status.error()));
    }
    filled = next;
  }
  return body;
}

base::Status decodeFrameBody(std::string& body, chunkFrame& frame) {
  auto decoded = base::json::decode<chunkFrame>(body);
  if (!decoded) return base::failWrap("decode protocol frame", std::move(decoded.error()));
  // Refused before the announced bytes are read, let alone buffered.
  if (decoded->length < 0 || decoded->length > kMaxFrameBytes) {
    return base::fail(fmt::format("protocol chunk frame length {} is invalid", decoded->length));
  }
  // Assigned only after every check, so a refused body leaves the caller's frame untouched.
  frame = std::move(*decoded);
  return {};
}

// A non-template overload wins over the generic template, so readFrame on a transferAccept goes
// through decodeAccept instead of the generic JSON decoder.
base::Status decodeFrameBody(std::string& body, transferAccept& accept) {
  auto decoded = decodeAccept(body);
  if (!decoded) return base::failWrap("decode protocol frame", std::move(decoded.error()));
  accept = std::move(*decoded);
  return {};
}

}  // namespace detail

}  // namespace transfer
