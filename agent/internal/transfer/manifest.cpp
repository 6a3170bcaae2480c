/*
 * Describes a file as a list of chunks with offset, length and SHA-256 digest, and validates such
 * lists. BuildManifest checks and opens the path, then gives files of at least four whole chunks
 * to several hashing threads and smaller ones to BuildManifestFrom, which accepts any reader. Both
 * routes fail with the same kind of error when the bytes found do not match the size from stat.
 * The threads share a counter that deals out chunk indexes, a list sized in advance and one
 * guarded failure. validateManifest requires contiguous chunks that add up to the file size.
 */
#include "agent/internal/transfer/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "agent/internal/base/files.h"
#include "agent/internal/base/owned_fd.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/transfer/file_reader.h"
#include "agent/internal/transfer/quic_protocol.h"

namespace transfer {

namespace {

// Room reserved up front for the chunk list is capped, so that a bogus size cannot reserve
// gigabytes; 4 Mi entries covers 16 TiB at the default chunk size.
constexpr std::int64_t kMaxReservedChunks = std::int64_t{1} << 22;

constexpr char kHexDigits[] = "0123456789abcdef";

// Built at compile time. Both letter cases are accepted here, although sha256Hex writes lower case
// only. The cast keeps a negative char from becoming a huge index.
constexpr std::array<bool, 256> kIsHexDigit = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("0123456789abcdefABCDEF")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The caller passes errno by value, so the string building here cannot overwrite it first.
base::Error pathError(std::string_view op, const std::string& path, int errnum) {
  return base::wrap(std::string(op) + " " + path, base::Error::fromErrno(errnum));
}

// A modification time from the file system, or nothing when it lies outside base::Time's years.
ModifiedTime modificationTimeOf(const struct stat& info) {
  // The sum below is in nanoseconds: 9'000'000'000 seconds make 9e18 of them, just inside the
  // signed 64-bit limit of about 9.22e18. Later or earlier times would overflow.
  constexpr std::int64_t kMaxSeconds = std::int64_t{9'000'000'000};
  if (info.st_mtim.tv_sec > kMaxSeconds || info.st_mtim.tv_sec < -kMaxSeconds) return std::nullopt;
  return base::Time(std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

// Reads until the buffer is full, the source ends or fails. `ended` is set at the end of the
// source, whether or not bytes came before it.
struct Fill {
  // Counts what arrived even when the source then ended or failed, so a short last chunk is not
  // lost.
  std::size_t bytes = 0;
  bool ended = false;
  std::optional<base::Error> error;
};

// Short reads are joined: 4 and then 6 bytes fill a buffer of 10. A buffer filled exactly returns
// with ended unset, and the end shows up in the next call with 0 bytes. The reader must report its
// end as an error, since a successful 0 would keep the loop going.
Fill fill(ByteReader& reader, std::span<std::byte> buffer) {
  Fill result;
  while (result.bytes < buffer.size()) {
    auto n = reader.read(buffer.subspan(result.bytes));
    if (!n) {
      if (n.error().is(base::Kind::EndOfStream)) {
        result.ended = true;
      } else {
        result.error = std::move(n.error());
      }
      return result;
    }
    result.bytes += *n;
  }
  return result;
}

// Chunks from this many on are hashed on every core: each chunk's digest stands alone.
constexpr std::int64_t kParallelFromChunks = 4;
// Each thread has a buffer of one chunk, so this also caps the buffers at eight chunks.
constexpr unsigned kMaxHashingThreads = 8;

// The digests of a file's chunks, known to hold `size` bytes, hashed by several threads that each
// read their chunks with positioned reads. Fails as the sequential build does when the file is
// not `size` bytes long (any more).
base::Result<Manifest> buildInParallel(const base::Context& ctx, const std::string& path, int fd, std::int64_t size,
                                       std::int64_t chunkSizeBytes, ModifiedTime modifiedAt) {
  // Rounds up without adding to size, which could overflow: 18 bytes in chunks of 4 give 4 + 1 =
  // 5.
  const std::int64_t count = size / chunkSizeBytes + (size % chunkSizeBytes != 0 ? 1 : 0);
  Manifest manifest{.path = path,
                    .size = size,
                    .modifiedAt = modifiedAt,
                    .chunkSizeBytes = chunkSizeBytes,
                    .chunks = std::vector<Chunk>(static_cast<std::size_t>(count))};
  // The list already has its final length, so threads can write different elements without a lock
  // and nothing is reallocated.
  std::vector<Chunk>& chunks = *manifest.chunks;
  // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
  // thread.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHashingThreads);
  std::atomic<std::int64_t> next{0};
  std::mutex mu;
  std::optional<base::Error> failure;  // guarded by mu; the first one wins
  const auto fail = [&](base::Error error) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(error);
    // With the counter at count, the next index a thread draws ends its loop. A chunk already
    // being read is still finished.
    next.store(count);  // the others stop at their next chunk
  };
  const auto work = [&] {
    std::unique_ptr<std::byte[]> buffer;
    // Caught inside the worker because an exception that left a std::thread would end the process.
    try {
      buffer = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(std::min(chunkSizeBytes, size)));
    } catch (const std::bad_alloc&) {
      return fail(base::wrap("allocate read buffer", base::Error::fromErrno(ENOMEM)));
    }
    // Each index is handed out once, so no two threads hash the same chunk or write the same
    // element.
    for (std::int64_t index = next++; index < count; index = next++) {
      if (std::optional<base::Error> cancelled = ctx.err()) return fail(std::move(*cancelled));
      // For 18 bytes in chunks of 4, index 4 gives offset 16 and length min(4, 2) = 2.
      const std::int64_t offset = index * chunkSizeBytes;
      const auto length = static_cast<std::size_t>(std::min(chunkSizeBytes, size - offset));
      auto got = base::readAtMost(fd, {buffer.get(), length}, offset);
      if (!got) return fail(base::wrap("read source file", base::wrap("read " + path, std::move(got.error()))));
      // The file ended early. The count reported is where it ended, which is below size here, so
      // the mismatch error is present and can be dereferenced.
      if (*got < length) {
        return fail(*manifestSizeMismatchError(path, offset + static_cast<std::int64_t>(*got), size));
      }
      chunks[static_cast<std::size_t>(index)] =
          Chunk{index, offset, static_cast<std::int64_t>(length), Sha256Digest::of({buffer.get(), length})};
    }
  };
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread is a worker too; with one thread no helper is created.
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  // The helpers refer to locals of this function, so they must end before any return. After the
  // joins, failure can be read without the mutex.
  for (std::thread& helper : helpers) helper.join();
  if (failure) return base::fail(std::move(*failure));
  // A file that grew meanwhile has bytes past the size it was hashed at.
  std::byte probe{};
  // One byte found at offset size proves growth. How much was added is not known, so size + 1 is
  // reported.
  if (::pread(fd, &probe, 1, size) > 0) return base::fail(*manifestSizeMismatchError(path, size + 1, size));
  return manifest;
}

}  // namespace

// ---- building ----

base::Result<Manifest> BuildManifest(const base::Context& ctx, const std::string& path, std::int64_t chunkSizeBytes) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link fails the regular file check below.
  if (::lstat(path.c_str(), &info) != 0) return base::failWrap("stat source file", pathError("lstat", path, errno));
  if (!S_ISREG(info.st_mode)) return base::fail(fmt::format("source path {} is not a regular file", base::quote(path)));
  // O_NOFOLLOW: a symbolic link swapped in after the check is refused too.
  const base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::failWrap("open source file", pathError("open", path, errno));
  // Must come before the division below, which a chunk size of 0 would break.
  if (chunkSizeBytes <= 0) chunkSizeBytes = kDefaultChunkSizeBytes;
  // Counts whole chunks only: three and a remainder make four chunks but are still hashed
  // sequentially.
  if (info.st_size / chunkSizeBytes >= kParallelFromChunks) {
    return buildInParallel(ctx, path, fd.get(), info.st_size, chunkSizeBytes, modificationTimeOf(info));
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The reader borrows both descriptor and path, which live until this function returns.
  FileReader reader(fd.get(), path);
  return BuildManifestFrom(ctx, path, reader, info.st_size, chunkSizeBytes, modificationTimeOf(info));
}

// The given size only guides the reservation and the buffer until the end, where the bytes
// actually read must match it.
base::Result<Manifest> BuildManifestFrom(const base::Context& ctx, std::string path, ByteReader& reader,
                                         std::int64_t size, std::int64_t chunkSizeBytes, ModifiedTime modifiedAt) {
  if (chunkSizeBytes <= 0) chunkSizeBytes = kDefaultChunkSizeBytes;
  Manifest manifest{.path = std::move(path),
                    .size = size,
                    .modifiedAt = modifiedAt,
                    .chunkSizeBytes = chunkSizeBytes,
                    .chunks = std::vector<Chunk>{}};
  std::vector<Chunk>& chunks = *manifest.chunks;
  if (size > 0) {
    // Only a hint: the list still grows if more chunks come than were reserved.
    const std::int64_t expected = size / chunkSizeBytes + (size % chunkSizeBytes != 0 ? 1 : 0);
    chunks.reserve(static_cast<std::size_t>(std::min(expected, kMaxReservedChunks)));
  }

  // A 100-byte file gets a 100-byte buffer instead of a whole chunk. Should it have grown, the
  // extra bytes push total past size and the manifest is dropped.
  const std::int64_t bufferBytes = size > 0 && size < chunkSizeBytes ? size : chunkSizeBytes;
  std::unique_ptr<std::byte[]> buffer;
  try {
    buffer = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(bufferBytes));
  } catch (const std::bad_alloc&) {
    return base::failWrap("allocate read buffer", base::Error::fromErrno(ENOMEM));
  }
  const std::span<std::byte> window(buffer.get(), static_cast<std::size_t>(bufferBytes));

  std::int64_t index = 0;
  std::int64_t offset = 0;
  std::int64_t total = 0;
  while (true) {
    if (std::optional<base::Error> cancelled = ctx.err()) return base::fail(std::move(*cancelled));
    const Fill read = fill(reader, window);
    // Eight bytes in chunks of 4 fill two windows, and a third fill finds only the end, so no
    // empty chunk is added. An empty source yields no chunks at all.
    if (read.bytes > 0) {
      const auto length = static_cast<std::int64_t>(read.bytes);
      // Only the filled part is hashed; the rest of the window may hold bytes of the chunk before.
      chunks.push_back(Chunk{index, offset, length, Sha256Digest::of(window.first(read.bytes))});
      total += length;
    }
    if (read.ended) break;
    if (read.error) return base::failWrap("read source file", *read.error);
    offset += chunkSizeBytes;
    ++index;
  }
  // Uses manifest.path because path was moved from above.
  if (auto mismatch = manifestSizeMismatchError(manifest.path, total, size)) return base::fail(std::move(*mismatch));
  return manifest;
}

std::optional<base::Error> manifestSizeMismatchError(std::string_view path, std::int64_t bytesRead,
                                                     std::int64_t statSize) {
  if (bytesRead == statSize) return std::nullopt;
  return base::Error(
      fmt::format("source file {} changed size while building its manifest: read {} bytes, stat reported {}",
                  base::quote(path), bytesRead, statSize));
}

// ---- digests ----

std::string sha256Hex(std::span<const std::byte> bytes) {
  std::array<unsigned char, 32> digest{};
  // SHA-256 cannot fail short of a broken library; an all-zero digest then matches nothing real.
  (void)gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data());
  std::string hex(digest.size() * 2, '\0');
  // The high half of each byte comes first: 0x3F becomes "3f".
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 0xF];
  }
  return hex;
}

bool VerifyChunk(std::span<const std::byte> bytes, const Sha256Digest& expected) { return expected.matches(bytes); }

// ---- validation ----

base::Status validateManifest(std::int64_t assignmentChunkSizeBytes, const Manifest& manifest) {
  if (manifest.size < 0 || manifest.chunkSizeBytes <= 0 || manifest.chunkSizeBytes > kMaxChunkSizeBytes) {
    return base::fail("manifest has invalid file or chunk size");
  }
  // An assignment chunk size of 0 or less sets no requirement.
  if (assignmentChunkSizeBytes > 0 && assignmentChunkSizeBytes != manifest.chunkSizeBytes) {
    return base::fail(fmt::format("manifest chunk size {} does not match assignment chunk size {}",
                                  manifest.chunkSizeBytes, assignmentChunkSizeBytes));
  }
  // A missing list is treated as an empty one: fine for size 0, while for a larger size it fails
  // below because the sum stays 0.
  const std::span<const Chunk> chunks =
      manifest.chunks ? std::span<const Chunk>(*manifest.chunks) : std::span<const Chunk>();
  if (manifest.size == 0) {
    if (chunks.empty()) return {};
    return base::fail("empty manifest must not contain chunks");
  }
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    // sum is the end of the chunks before, so it is the only offset allowed: lengths 4, 4 and 2
    // need offsets 0, 4 and 8. This rules out gaps, overlaps and reordering, but a chunk before
    // the last may be short.
    if (chunk.index != static_cast<std::int64_t>(i) || chunk.offset != sum || chunk.length <= 0 ||
        chunk.length > manifest.chunkSizeBytes) {
      return base::fail("manifest chunks are not contiguous");
    }
    // A digest that is not canonical may still pass, provided its text is 64 hexadecimal
    // characters.
    if (!chunk.sha256.canonical()) {
      const std::string text = chunk.sha256.hex();
      if (text.size() != 64) return base::fail("manifest chunk hash is invalid");
      if (!std::all_of(text.begin(), text.end(), [](char c) { return kIsHexDigit[static_cast<unsigned char>(c)]; })) {
        return base::fail("manifest chunk hash is not hexadecimal");
      }
    }
    sum += chunk.length;
  }
  // Catches a list that stops early or runs over: chunks of 4 and 4 do not make a file of 10.
  if (sum != manifest.size) {
    return base::fail(fmt::format("manifest length {} does not match file size {}", sum, manifest.size));
  }
  return {};
}

}  // namespace transfer
