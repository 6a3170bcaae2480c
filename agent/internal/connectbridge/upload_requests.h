#pragma once

// What the upload routes fed by a page share: reading their bodies and counting what the agent
// already holds.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/connectbridge/answer.h"
#include "agent/internal/httpserver/message.h"
#include "agent/internal/transfer/manifest.h"

namespace connectbridge {

// A decimal integer, with an optional sign, and nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The bytes of the manifest's chunks that the agent already holds: every chunk not among the
// missing indexes.
std::int64_t bytesAtAgent(const transfer::Manifest& manifest, const std::vector<std::int64_t>& missing);

// A chunk's bytes as read from a request, and what keeps them: a send may hold the keeper instead
// of copying the bytes.
struct ChunkBody {
  std::string_view bytes;
  std::shared_ptr<const void> keeper;
};

// Reads the body of a chunk request: 400 "chunk length does not match manifest" when a declared
// length differs from the chunk's, 400 "could not read chunk body" when fewer bytes come. A body
// without a declared length may run past the chunk; the rest is dropped, and only a bounded
// amount of it is read. The chunk's bytes, which stay as they are while their keeper is held, or
// the answer that refuses them.
std::expected<ChunkBody, Answer> readChunkBody(httpserver::Request& request, std::int64_t length);

// Reads a body of at most the manifest limit (64 MiB); nothing when it could not be read.
std::optional<std::string> readManifestBody(httpserver::Request& request);

}  // namespace connectbridge
