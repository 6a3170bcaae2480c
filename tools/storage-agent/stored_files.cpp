#include "tools/storage-agent/stored_files.h"

#include <fcntl.h>

#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "agent/internal/base/strings.h"
#include "agent/internal/base/direct_io.h"
#include "agent/internal/transfer/file_reader.h"
#include "agent/internal/transfer/quic_protocol.h"

namespace storageagent {

namespace {

// Beyond this many remembered manifests the memory is simply cleared.
constexpr std::size_t kMaxKnownManifests = 256;


std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

transfer::ModifiedTime modifiedTimeOf(const struct stat& info) {
  constexpr std::int64_t kMaxSeconds = std::int64_t{9'000'000'000};  // within base::Time's years
  if (info.st_mtim.tv_sec > kMaxSeconds || info.st_mtim.tv_sec < -kMaxSeconds) return std::nullopt;
  return base::Time(std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

}  // namespace

namespace {

// The stored file read from start to end for its manifest, past the page cache where the file
// system allows (the agent reads each chunk again, also directly, when it sends it).
class DirectFileReader final : public transfer::ByteReader {
 public:
  DirectFileReader(int fd, const std::string& path, std::int64_t size) : reader_(fd, path), size_(size) {}

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size_ - offset_));
    if (n == 0 && !buffer.empty()) return base::fail(transfer::endOfStreamError());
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

}  // namespace

base::Result<StoredFile> StoredFiles::open(const base::Context& ctx, const std::string& path,
                                           std::int64_t chunkSizeBytes) {
  if (chunkSizeBytes <= 0) chunkSizeBytes = transfer::kDefaultChunkSizeBytes;
  const std::string local = folder_.fileFor(path);
  StoredFile stored{base::OwnedFd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), {}};
  if (!stored.file.valid()) return base::fail(fileError("open", local, errno));
  struct stat info {};
  if (::fstat(stored.file.get(), &info) != 0) return base::fail(fileError("stat", local, errno));
  if (!S_ISREG(info.st_mode)) return base::fail("stored path " + base::quote(path) + " is not a regular file");
  const Identity identity{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
  const auto key = std::make_pair(path, chunkSizeBytes);
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(key); it != known_.end() && it->second.identity == identity) {
      stored.manifest = it->second.manifest;
      return stored;
    }
  }
  DirectFileReader reader(stored.file.get(), local, info.st_size);
  auto manifest = transfer::BuildManifestFrom(ctx, path, reader, info.st_size, chunkSizeBytes, modifiedTimeOf(info));
  if (!manifest) return base::fail(std::move(manifest.error()));
  stored.manifest = std::move(*manifest);
  std::lock_guard lock(mu_);
  if (known_.size() >= kMaxKnownManifests) known_.clear();
  known_.insert_or_assign(key, Known{identity, stored.manifest});
  return stored;
}

}  // namespace storageagent
