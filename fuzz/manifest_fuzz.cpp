// Manifests from pages and agents: the streaming decoder must agree with the generic one, and a
// manifest that validateManifest accepts must really be a contiguous, fully covered file.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/transfer/manifest.h"

namespace {

// Aborting, unlike assert, still works in builds with NDEBUG, and the fuzzer records the abort as
// a crash with its input.
void require(bool condition) {
  if (!condition) std::abort();
}

// True for empty text as well, so the caller checks the length of 64 too.
bool isHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

void checkAccepted(const transfer::Manifest& manifest) {
  require(manifest.size >= 0);
  require(manifest.chunkSizeBytes > 0 && manifest.chunkSizeBytes <= transfer::kMaxChunkSizeBytes);
  // Sum of the lengths so far, which is also the next chunk's required offset: lengths 4, 4, 2
  // need offsets 0, 4, 8 and size 10. Without chunks the size must be 0.
  std::int64_t covered = 0;
  const std::size_t count = manifest.chunks ? manifest.chunks->size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const transfer::Chunk& chunk = (*manifest.chunks)[i];
    require(chunk.index == static_cast<std::int64_t>(i) && chunk.offset == covered);
    require(chunk.length > 0 && chunk.length <= manifest.chunkSizeBytes);
    require(chunk.sha256.hex().size() == 64 && isHex(chunk.sha256.hex()));
    covered += chunk.length;
  }
  require(covered == manifest.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto streamed = transfer::decodeManifest(json);
  auto generic = base::json::decode<transfer::Manifest>(json);
  require(streamed.has_value() == generic.has_value());
  if (!streamed) {
    require(streamed.error().message() == generic.error().message());
    return 0;
  }
  require(*streamed == *generic);

  // Zero stands for no assigned chunk size, the second value always matches, and 4 MiB conflicts
  // with any manifest of another chunk size, which must then be refused.
  for (const std::int64_t assignment : {std::int64_t{0}, streamed->chunkSizeBytes, std::int64_t{4} << 20}) {
    if (transfer::validateManifest(assignment, *streamed)) {
      checkAccepted(*streamed);
      require(assignment <= 0 || assignment == streamed->chunkSizeBytes);
    }
  }

  // Encoding an accepted manifest and decoding it again must lose nothing, even when
  // validateManifest refused it.
  auto text = base::json::encode(*streamed);
  require(text.has_value());
  auto again = transfer::decodeManifest(*text);
  require(again.has_value() && *again == *streamed);
  return 0;
}
