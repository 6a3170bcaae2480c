#pragma once

// A file described as a list of SHA-256-checked chunks: the record, how it is built from a local
// file or any byte source, how a manifest from elsewhere is validated and how a chunk is verified.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/time.h"
#include "agent/internal/transfer/digest.h"

namespace transfer {

class ByteReader;

inline constexpr std::int64_t kDefaultChunkSizeBytes = 4 * 1024 * 1024;
inline constexpr std::int64_t kMaxChunkSizeBytes = 64 * 1024 * 1024;

// One piece of a file.
struct Chunk {
  std::int64_t index = 0;   // position in the file, from 0
  std::int64_t offset = 0;  // of the chunk's first byte
  std::int64_t length = 0;
  Sha256Digest sha256;  // 64 hex digits, written lower-case

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("index", &Chunk::index), field("offset", &Chunk::offset),
                      field("length", &Chunk::length), field("sha256", &Chunk::sha256)};
  }
  bool operator==(const Chunk&) const = default;
};

// A file's modification time, absent when unknown. base::Time cannot reach year 1, so the absent
// time stands for the "zero time" of the wire, written "0001-01-01T00:00:00Z" and read back as
// absent. It is a std::optional<base::Time> in every other respect.
struct ModifiedTime : std::optional<base::Time> {
  using std::optional<base::Time>::optional;

  friend bool operator==(const ModifiedTime& a, const ModifiedTime& b) {
    return static_cast<const std::optional<base::Time>&>(a) == static_cast<const std::optional<base::Time>&>(b);
  }
};

inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// A whole file.
struct Manifest {
  std::string path;  // relative to the portal root
  std::int64_t size = 0;
  ModifiedTime modifiedAt;
  std::int64_t chunkSizeBytes = 0;  // every chunk but the last has this length when built here
  // nullopt: no chunk list at all (JSON null); an empty list is written as [].
  std::optional<std::vector<Chunk>> chunks;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("path", &Manifest::path), field("size", &Manifest::size),
                      field("modifiedAt", &Manifest::modifiedAt), field("chunkSizeBytes", &Manifest::chunkSizeBytes),
                      field("chunks", &Manifest::chunks)};
  }
  bool operator==(const Manifest&) const = default;
};

// The manifest of a local regular file (symbolic links are refused, not followed), read in one
// pass with one reused buffer. A chunk size of 0 or less means kDefaultChunkSizeBytes. Failures:
// "stat source file: <cause>", "source path \"p\" is not a regular file", "open source file:
// <cause>", then those of BuildManifestFrom.
base::Result<Manifest> BuildManifest(const base::Context& ctx, const std::string& path, std::int64_t chunkSizeBytes);

// The manifest of `size` bytes read from `reader`, which is read to its end or the first error.
// Failures: the context's own error, "read source file: <cause>", "allocate read buffer: <cause>",
// and the size check of manifestSizeMismatchError.
base::Result<Manifest> BuildManifestFrom(const base::Context& ctx, std::string path, ByteReader& reader,
                                         std::int64_t size, std::int64_t chunkSizeBytes, ModifiedTime modifiedAt);

// "source file \"p\" changed size while building its manifest: read N bytes, stat reported M", or
// nothing when the two counts agree.
std::optional<base::Error> manifestSizeMismatchError(std::string_view path, std::int64_t bytesRead,
                                                     std::int64_t statSize);

// The SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256Hex(std::span<const std::byte> bytes);

// Whether the bytes' lower-case hex SHA-256 equals `expected` exactly: an upper-case digest
// never matches.
bool VerifyChunk(std::span<const std::byte> bytes, const Sha256Digest& expected);

// Checks a manifest that came from elsewhere, first failure first: sizes, the assignment's chunk
// size (when above 0), chunks of an empty file, then each chunk's place, length and digest, then
// the total length. `path` and `modifiedAt` are not checked.
base::Status validateManifest(std::int64_t assignmentChunkSizeBytes, const Manifest& manifest);

// The same result as base::json::decode<Manifest>, several times faster: large manifests are read
// straight from parser events, without building a document first.
base::Result<Manifest> decodeManifest(std::string_view json);

// JSON of ModifiedTime and Sha256Digest for base::json, found by argument-dependent lookup.
base::Status appendValue(std::string& out, const ModifiedTime& value);
base::Status decodeScalar(boost::json::value& value, ModifiedTime& out, const base::json::detail::Path* path);
base::Status appendValue(std::string& out, const Sha256Digest& value);
base::Status decodeScalar(boost::json::value& value, Sha256Digest& out, const base::json::detail::Path* path);

}  // namespace transfer
