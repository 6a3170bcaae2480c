#pragma once

// The data-plane wire format: length-prefixed JSON frames on one byte stream, with the raw bytes
// of a chunk following the frame that announces them.
//
//   | 4 bytes: N, unsigned big-endian | N bytes: one JSON object (1 <= N <= 64 MiB) | [chunk bytes]
//
// The codec works over two small interfaces, ByteReader and ByteWriter, so that it does not care
// whether the bytes travel on a QUIC stream, a socket or a buffer in a test.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/transfer/manifest.h"

namespace transfer {

// Upper bound of a frame body, and of the raw bytes that one chunk frame may announce.
inline constexpr std::int64_t kMaxFrameBytes = 64 * 1024 * 1024;

// ---- Byte streams ----

// The reading side of a stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Reads up to buffer.size() bytes into buffer and returns how many, blocking until at least one
  // byte (for a non-empty buffer) has arrived. The end of the stream is an error with
  // base::Kind::EndOfStream and the text "EOF"; bytes that arrived before it are returned first by
  // an earlier call.
  virtual base::Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

// The writing side of a stream.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;

  // Writes some of the bytes and returns how many were taken; may take fewer than offered (the
  // caller offers the rest again), but only an error explains taking none.
  virtual base::Result<std::size_t> write(std::span<const std::byte> bytes) = 0;

  // Writes every part, in order, as one contiguous piece of the stream: what a frame and the chunk
  // bytes behind it need. `written` says how many bytes were taken in all, including on failure,
  // so the caller can tell which part failed. The bytes are taken from the parts where they are;
  // an override may hand them to the transport together (a gather write) but must not reorder
  // them. The default writes the parts one after another with writeAll.
  virtual base::Status writeParts(std::span<const std::span<const std::byte>> parts, std::size_t& written);

  // Writes every byte of memory that `keeper` owns and keeps unchanged. A writer whose transport
  // can send memory without copying it hands over the keeper instead of the bytes; the default
  // writes them with writeAll. `written` counts as for writeParts.
  virtual base::Status writeHeld(std::span<const std::byte> bytes, const std::shared_ptr<const void>& keeper,
                                 std::size_t& written);
};

// The end-of-stream error that readers return: "EOF", base::Kind::EndOfStream.
base::Error endOfStreamError();

// Writes the whole buffer, offering the rest again after each partial write. A write that takes
// nothing without an error fails with "short write"; the writer's errors come back as they are.
base::Status writeAll(ByteWriter& writer, std::span<const std::byte> bytes);

// Fills the whole buffer. The end of the stream before the first byte is the reader's own EOF
// error; after some but not all bytes it is "unexpected EOF" (also Kind::EndOfStream).
base::Status readFull(ByteReader& reader, std::span<std::byte> buffer);
// The same, handing each piece to `hasher` as it arrives.
base::Status readFull(ByteReader& reader, std::span<std::byte> buffer, Sha256Hasher& hasher);

// ---- Frame records ----

// The first frame written on every stream.
struct transferHello {
  std::int64_t version = 0;
  std::string transferId;
  std::string sourceAgentId;
  std::string token;
  Manifest manifest;      // an upload's manifest; all zero for a download
  std::string operation;  // "upload" or "download"

  static constexpr auto jsonFields() {
    using base::json::field, base::json::kOmitEmpty;
    return std::tuple{field("version", &transferHello::version), field("transferId", &transferHello::transferId),
                      field("sourceAgentId", &transferHello::sourceAgentId), field("token", &transferHello::token),
                      field("manifest", &transferHello::manifest),
                      field("operation", &transferHello::operation, kOmitEmpty)};
  }
  bool operator==(const transferHello&) const = default;
};

// The agent's answer to the hello.
struct transferAccept {
  bool accepted = false;
  std::string error;
  std::vector<std::int64_t> missingIndexes;  // uploads: the chunks the agent still needs
  Manifest manifest;                         // downloads: the file the agent will send

  static constexpr auto jsonFields() {
    using base::json::field, base::json::kOmitEmpty;
    return std::tuple{field("accepted", &transferAccept::accepted),
                      field("error", &transferAccept::error, kOmitEmpty),
                      field("missingIndexes", &transferAccept::missingIndexes, kOmitEmpty),
                      field("manifest", &transferAccept::manifest)};
  }
  bool operator==(const transferAccept&) const = default;
};

inline constexpr std::string_view kChunkFrameKind = "chunk";
inline constexpr std::string_view kCompleteFrameKind = "complete";

// Announces `length` raw chunk bytes (kind "chunk") or the end of the transfer (kind "complete").
struct chunkFrame {
  std::string kind;
  std::int64_t index = 0;
  std::int64_t length = 0;
  std::string sha256;

  static constexpr auto jsonFields() {
    using base::json::field, base::json::kOmitEmpty;
    return std::tuple{field("kind", &chunkFrame::kind), field("index", &chunkFrame::index, kOmitEmpty),
                      field("length", &chunkFrame::length, kOmitEmpty),
                      field("sha256", &chunkFrame::sha256, kOmitEmpty)};
  }
  bool operator==(const chunkFrame&) const = default;
};

// Acknowledges one chunkFrame.
struct chunkAck {
  bool accepted = false;
  std::int64_t index = 0;
  std::string error;
  std::string integrityStatus;  // the agent's own verdict; carried, never interpreted

  static constexpr auto jsonFields() {
    using base::json::field, base::json::kOmitEmpty;
    return std::tuple{field("accepted", &chunkAck::accepted), field("index", &chunkAck::index, kOmitEmpty),
                      field("error", &chunkAck::error, kOmitEmpty),
                      field("integrityStatus", &chunkAck::integrityStatus, kOmitEmpty)};
  }
  bool operator==(const chunkAck&) const = default;
};

// ---- Frames ----

// Any JSON record can travel as a frame; the reader names the record it expects.
template <class T>
concept FrameRecord = base::json::Record<T>;

// Encodes the record as compact JSON and writes its length prefix and body. Failures: "encode
// protocol frame: <cause>", "protocol frame is too large", "write protocol frame length: <cause>",
// "write protocol frame: <cause>".
template <FrameRecord T>
base::Status writeFrame(ByteWriter& writer, const T& record);

// Writes a chunk frame and then `data`, the bytes it announces, straight from the caller's buffer
// (no copy). The frame's errors are those of writeFrame; a failure within `data` comes back as
// the writer gave it. `data` must be frame.length bytes long. With a keeper (which owns data and
// keeps it unchanged), the writer may hold on to the keeper instead of copying data (writeHeld).
base::Status writeFrameWithData(ByteWriter& writer, const chunkFrame& frame, std::span<const std::byte> data,
                                const std::shared_ptr<const void>& keeper = nullptr);

// Reads one frame and decodes its body into `record`. Failures: "read protocol frame length:
// <cause>", "protocol frame length N is invalid", "read protocol frame: <cause>", "decode protocol
// frame: <cause>". The body buffer grows with the bytes that actually arrive, never beyond the
// declared length, so a hostile prefix costs no more memory than the bytes sent. A chunk frame
// announcing a negative length or more than kMaxFrameBytes is refused here, before its bytes are
// read.
template <FrameRecord T>
base::Status readFrame(ByteReader& reader, T& record);

// ============================================================================================
// Implementation.

// An agent's answer frame, decoded straight from parser events: a download's manifest of hundreds
// of thousands of chunks costs its text and its chunks, never a document tree. The result is the
// generic decoder's for every text; only an answer larger than kGenericAcceptBytes that is not in
// the usual form is refused instead of being decoded the costly way.
inline constexpr std::size_t kGenericAcceptBytes = 1 << 20;
base::Result<transferAccept> decodeAccept(std::string_view json);

namespace detail {

// 4 bytes of room for the length prefix, so that prefix and body go out as one buffer.
inline constexpr std::size_t kPrefixBytes = 4;

// Completes `frame` (prefix room followed by the body) and writes it, then `data` (held, with a
// keeper).
base::Status writeEncodedFrame(ByteWriter& writer, std::string& frame, std::span<const std::byte> data,
                               const std::shared_ptr<const void>& keeper = nullptr);
base::Result<std::string> readFrameBody(ByteReader& reader);
base::Status decodeFrameBody(std::string& body, chunkFrame& frame);
base::Status decodeFrameBody(std::string& body, transferAccept& accept);
template <FrameRecord T>
base::Status decodeFrameBody(std::string& body, T& record) {
  auto decoded = base::json::decode<T>(body);
  if (!decoded) return base::failWrap("decode protocol frame", std::move(decoded.error()));
  record = std::move(*decoded);
  return {};
}

template <FrameRecord T>
base::Result<std::string> encodeFrame(const T& record) {
  std::string frame(kPrefixBytes, '\0');
  if (base::Status encoded = base::json::appendValue(frame, record); !encoded) {
    return base::failWrap("encode protocol frame", std::move(encoded.error()));
  }
  return frame;
}

}  // namespace detail

template <FrameRecord T>
base::Status writeFrame(ByteWriter& writer, const T& record) {
  auto frame = detail::encodeFrame(record);
  if (!frame) return base::fail(std::move(frame.error()));
  return detail::writeEncodedFrame(writer, *frame, {});
}

template <FrameRecord T>
base::Status readFrame(ByteReader& reader, T& record) {
  auto body = detail::readFrameBody(reader);
  if (!body) return base::fail(std::move(body.error()));
  return detail::decodeFrameBody(*body, record);
}

}  // namespace transfer
