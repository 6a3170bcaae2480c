// readFrame over hostile streams: a conversation of frames as either side would read it, delivered
// in pieces of a size chosen by the first input byte. Every record that decodes must survive a
// write and a second read unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/internal/transfer/memory_stream.h"
#include "agent/internal/transfer/quic_protocol.h"

namespace {

template <class T>
bool readAndRoundTrip(transfer::ByteReader& reader) {
  T record;
  if (!transfer::readFrame(reader, record)) return false;
  transfer::MemoryWriter writer;
  if (!transfer::writeFrame(writer, record)) std::abort();
  transfer::MemoryReader again(writer.data());
  T reread;
  if (!transfer::readFrame(again, reread) || !(reread == record) || !again.rest().empty()) std::abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  transfer::MemoryReader reader(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);

  if (!readAndRoundTrip<transfer::transferHello>(reader)) return 0;
  if (!readAndRoundTrip<transfer::transferAccept>(reader)) return 0;
  while (true) {
    transfer::chunkFrame frame;
    if (!transfer::readFrame(reader, frame)) return 0;
    if (frame.length < 0 || frame.length > transfer::kMaxFrameBytes) std::abort();  // must have been refused
    if (frame.kind == transfer::kChunkFrameKind) {
      // Bytes beyond what is left cannot arrive; do not allocate for them.
      if (static_cast<std::uint64_t>(frame.length) > reader.rest().size()) return 0;
      std::string bytes(static_cast<std::size_t>(frame.length), '\0');
      if (!transfer::readFull(reader, std::as_writable_bytes(std::span(bytes)))) std::abort();
      (void)transfer::VerifyChunk(std::as_bytes(std::span(bytes)), frame.sha256);
    }
    if (!readAndRoundTrip<transfer::chunkAck>(reader)) return 0;
  }
}
