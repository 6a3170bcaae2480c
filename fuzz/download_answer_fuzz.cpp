// An agent's answer to a download's hello, as the application reads and judges it: the streaming
// decoder must give exactly what the generic decoder gives, digests must keep their text, and a
// manifest that passes the checks must be one whose cost stays within the stated bounds.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/base/json.h"
#include "agent/internal/transfer/download_stream.h"
#include "agent/internal/transfer/quic_protocol.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto streamed = transfer::decodeAccept(body);
  // Below the size where the costly way is refused, both decoders agree on every text.
  if (size <= transfer::kGenericAcceptBytes) {
    auto generic = base::json::decode<transfer::transferAccept>(body);
    require(streamed.has_value() == generic.has_value());
    if (streamed) {
      require(*streamed == *generic);
    } else {
      require(streamed.error().message() == generic.error().message());
    }
  }
  if (!streamed) return 0;

  const transfer::Manifest& manifest = streamed->manifest;
  if (manifest.chunks) {
    for (const transfer::Chunk& chunk : *manifest.chunks) {
      // A digest is written back as it came, and reads back as itself.
      require(transfer::Sha256Digest(chunk.sha256.hex()) == chunk.sha256);
    }
  }
  if (!transfer::validateManifest(0, manifest)) return 0;
  if (!transfer::checkDownloadManifestCost(manifest, size)) return 0;
  const std::size_t chunks = manifest.chunks ? manifest.chunks->size() : 0;
  require(size <= transfer::kAcceptFrameBaseBytes + chunks * transfer::kAcceptFrameBytesPerChunk);
  for (std::size_t i = 0; i + 1 < chunks; ++i) {
    require((*manifest.chunks)[i].length >= transfer::kMinDownloadChunkBytes);
  }
  return 0;
}
