/*
 * Opens a stored file together with its manifest, looking for the manifest in memory first, then
 * in a digest record on disk, and hashing the whole file only when neither fits. A remembered
 * manifest or record is used only while its identity equals the one just taken from the open file,
 * so a changed file is hashed anew. What was hashed is remembered for the next open. The mutex
 * guards the map alone and is not held while files are read, so two callers may hash the same file
 * at once.
 */
#include "tools/storage-agent/stored_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "agent/internal/base/direct_io.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/transfer/file_reader.h"
#include "agent/internal/transfer/quic_protocol.h"

namespace storageagent {

namespace {

// Beyond this many remembered manifests the memory is simply cleared.
constexpr std::size_t kMaxKnownManifests = 256;

// Gives no time for a file dated more than 9,000,000,000 seconds, about 285 years, to either side
// of 1970, which keeps the sum below within base::Time.
transfer::ModifiedTime modifiedTimeOf(const struct stat& info) {
  constexpr std::int64_t kMaxSeconds = std::int64_t{9'000'000'000};  // within base::Time's years
  if (info.st_mtim.tv_sec > kMaxSeconds || info.st_mtim.tv_sec < -kMaxSeconds) return std::nullopt;
  return base::Time(std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

// The stored file read from start to end for its manifest, past the page cache where the file
// system allows (the agent reads each chunk again, also directly, when it sends it).
class DirectFileReader final : public transfer::ByteReader {
 public:
  DirectFileReader(int fd, const std::string& path, std::int64_t size) : reader_(fd, path), size_(size) {}

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    // Never reads past the size given at construction: with 100 bytes left and a buffer of 4096, n
    // is 100. Bytes appended to the file later are not seen.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size_ - offset_));
    // The end is reported as an error and not as a count of 0; only an empty buffer can get 0.
    if (n == 0 && !buffer.empty()) return base::fail(transfer::endOfStreamError());
    // Direct reads need aligned memory, which the caller's buffer may not be, so the bytes pass
    // through scratch_, kept from one call to the next.
    if (auto read = reader_.readAt(scratch_, n, offset_); !read) return base::fail(read.error());
    std::copy_n(scratch_.data(), n, buffer.data());
    offset_ += static_cast<std::int64_t>(n);
    return n;
  }

 private:
  base::DirectReader reader_;
  base::AlignedBuffer scratch_;
  std::int64_t size_;
  std::int64_t offset_ = 0;
};

// The record of a manifest whose chunks all have its chunk size but the last; nothing otherwise.
std::optional<DigestRecord> recordOf(const FileIdentity& identity, const transfer::Manifest& manifest) {
  // A record keeps only the digests, so index, offset and length must all follow from the chunk
  // size. A manifest cut in another way cannot be rebuilt from it and gets no record.
  const std::int64_t chunkSize = manifest.chunkSizeBytes;
  if (chunkSize <= 0 || !manifest.chunks || manifest.size != identity.size) return std::nullopt;
  DigestRecord record{identity, chunkSize, {}};
  std::int64_t offset = 0;
  for (const transfer::Chunk& chunk : *manifest.chunks) {
    // For 3172 bytes in chunks of 1024 the expected lengths are 1024, 1024, 1024 and 100.
    const std::int64_t expected = std::min(chunkSize, manifest.size - offset);
    const auto index = static_cast<std::int64_t>(record.digests.size());
    if (chunk.index != index || chunk.offset != offset || chunk.length != expected || !chunk.sha256.canonical()) {
      return std::nullopt;
    }
    record.digests.push_back(chunk.sha256);
    offset += expected;
  }
  // Catches a list that stops early: the first three of those chunks reach only 3072.
  if (offset != manifest.size) return std::nullopt;
  return record;
}

// The reverse of recordOf(): offsets and lengths are worked out again from the chunk size and the
// file's size. The record must therefore belong to the file that info describes.
transfer::Manifest manifestOf(const std::string& path, const struct stat& info, const DigestRecord& record) {
  transfer::Manifest manifest{.path = path,
                              .size = info.st_size,
                              .modifiedAt = modifiedTimeOf(info),
                              .chunkSizeBytes = record.chunkSizeBytes,
                              .chunks = std::vector<transfer::Chunk>{}};
  manifest.chunks->reserve(record.digests.size());
  std::int64_t offset = 0;
  for (const auto& digest : record.digests) {
    const std::int64_t length = std::min(record.chunkSizeBytes, manifest.size - offset);
    manifest.chunks->push_back(transfer::Chunk{static_cast<std::int64_t>(manifest.chunks->size()), offset, length, digest});
    offset += length;
  }
  return manifest;
}

}  // namespace

base::Result<StoredFile> StoredFiles::open(const base::Context& ctx, const std::string& path,
                                           std::int64_t chunkSizeBytes) {
  // Done before the key is made, so that a request for no particular size shares its entry with
  // one for the default size.
  if (chunkSizeBytes <= 0) chunkSizeBytes = transfer::kDefaultChunkSizeBytes;
  const std::string local = folder_.fileFor(path);
  // Opened once; the status and the hashing below use this descriptor, so a file renamed over the
  // path meanwhile cannot mix into the result. O_NOFOLLOW refuses a symbolic link as the last part
  // of the path.
  StoredFile stored{base::OwnedFd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), {}};
  if (!stored.file.valid()) return base::fail(fileError("open", local, errno));
  struct stat info {};
  if (::fstat(stored.file.get(), &info) != 0) return base::fail(fileError("stat", local, errno));
  // A directory can be opened for reading too, so the open alone does not rule it out.
  if (!S_ISREG(info.st_mode)) return base::fail("stored path " + base::quote(path) + " is not a regular file");
  const FileIdentity identity = identityOf(info);
  // The chunk size is part of the key because the same file cut differently has another manifest.
  const std::pair<std::string, std::int64_t> key{path, chunkSizeBytes};
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(key); it != known_.end() && it->second.identity == identity) {
      stored.manifest = it->second.manifest;
      return stored;
    }
  }
  // There is one record per path, whatever the chunk size, so a record made for another size does
  // not help and is replaced after the hashing when the file has more than one chunk.
  if (auto record = readDigestRecord(recordFile(path));
      record && record->identity == identity && record->chunkSizeBytes == chunkSizeBytes) {
    stored.manifest = manifestOf(path, info, *record);
    cache(key, identity, stored.manifest);
    return stored;
  }
  DirectFileReader reader(stored.file.get(), local, info.st_size);
  auto manifest = transfer::BuildManifestFrom(ctx, path, reader, info.st_size, chunkSizeBytes, modifiedTimeOf(info));
  if (!manifest) return base::fail(std::move(manifest.error()));
  stored.manifest = std::move(*manifest);
  // Uses the status taken before the hashing, so that digests read during a change are not filed
  // under the changed file's identity.
  remember(path, info, stored.manifest);
  return stored;
}

// Reports no failure: a manifest that fits no record is passed over, and a record that cannot be
// written costs only another hashing later.
void StoredFiles::remember(const std::string& path, const struct stat& info, const transfer::Manifest& manifest) {
  const auto record = recordOf(identityOf(info), manifest);
  if (!record) return;
  if (record->digests.size() > 1) {
    // A file of one chunk is hashed again in the time it takes to read its record.
    const std::string file = recordFile(path);
    if (auto made = base::makeDirectories(folder_.digestsDir(), 0700); made) (void)writeDigestRecord(file, *record);
  }
  // As a download describes the file: its time is the file's own, whatever the upload said.
  cache({path, record->chunkSizeBytes}, record->identity, manifestOf(path, info, *record));
}

void StoredFiles::cache(const std::pair<std::string, std::int64_t>& key, const FileIdentity& identity,
                        const transfer::Manifest& manifest) {
  std::lock_guard lock(mu_);
  // Cleared before the insertion, so the map never holds more than 256 entries and the new one
  // always stays. An entry with an outdated identity is overwritten.
  if (known_.size() >= kMaxKnownManifests) known_.clear();
  known_.insert_or_assign(key, Known{identity, manifest});
}

std::string StoredFiles::recordFile(const std::string& path) const {
  // Hashing turns a path with slashes, of whatever length, into one flat file name of fixed
  // length.
  return folder_.digestsDir() + "/" + transfer::sha256Hex(std::as_bytes(std::span(path)));
}

}  // namespace storageagent
