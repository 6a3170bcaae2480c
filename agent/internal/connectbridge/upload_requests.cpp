#include "agent/internal/connectbridge/upload_requests.h"

#include <charconv>

#include "agent/internal/base/reusable_buffer.h"

namespace connectbridge {

namespace {

constexpr std::size_t kManifestBodyLimit = 64 << 20;
// A chunk body without a declared length may run past the chunk; the extra bytes are dropped, but
// only this many are read, so that a body without end cannot fill the memory.
constexpr std::size_t kChunkBodySlack = 1 << 20;

}  // namespace

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int64_t bytesAtAgent(const transfer::Manifest& manifest, const std::vector<std::int64_t>& missing) {
  std::int64_t held = 0;
  if (!manifest.chunks) return held;
  std::vector<bool> isMissing(manifest.chunks->size(), false);
  for (const std::int64_t index : missing) {
    if (index >= 0 && static_cast<std::size_t>(index) < isMissing.size()) isMissing[index] = true;
  }
  for (const auto& chunk : *manifest.chunks) {
    if (chunk.index < 0 || static_cast<std::size_t>(chunk.index) >= isMissing.size() || !isMissing[chunk.index]) {
      held += chunk.length;
    }
  }
  return held;
}

std::expected<ChunkBody, Answer> readChunkBody(httpserver::Request& request, std::int64_t length) {
  // Kept by the connection's thread and filled again by its next chunk once the stream that sent
  // it has let go: a fresh buffer of several megabytes for every chunk would cost the kernel a page
  // fault per 4 KiB. The connection's thread, and this buffer, end when the connection does.
  thread_local base::ReusableBuffer<std::string> buffers;
  std::string& buffer = buffers.take();
  const bool declared = request.headers().has("Content-Length");
  if (declared && parseDecimal(request.header("Content-Length")) != length) {
    return std::unexpected(answerError(400, "chunk length does not match manifest"));
  }
  const auto wanted = static_cast<std::size_t>(length);
  if (!request.readBodyInto(buffer, declared ? wanted : wanted + kChunkBodySlack) || buffer.size() < wanted) {
    return std::unexpected(answerError(400, "could not read chunk body"));
  }
  return ChunkBody{.bytes = std::string_view(buffer).substr(0, wanted), .keeper = buffers.keeper()};
}

std::optional<std::string> readManifestBody(httpserver::Request& request) {
  auto body = request.readBody(kManifestBodyLimit);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace connectbridge
