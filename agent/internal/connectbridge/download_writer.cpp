#include "agent/internal/connectbridge/download_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/base/files.h"
#include "agent/internal/connectbridge/retry_basics.h"

namespace connectbridge {

namespace {

constexpr mode_t kPartialFileMode = 0600;

base::Error systemError(std::string_view op, const std::string& path, int errnum) {
  return base::wrap(fmt::format("{} {}", op, path), base::Error::fromErrno(errnum));
}

base::Error finalError(std::string_view context, base::Error cause) {
  return permanentError(base::wrap(context, std::move(cause)));
}

// The partial file of one attempt. Unless it was renamed into place, it is closed and removed when
// the attempt ends, however it ends; a path it did not create itself is never removed.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !renamed_) ::unlink(path_.c_str());
  }

  // O_NOFOLLOW: a symbolic link planted at the partial path must not redirect the bytes.
  base::Status create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPartialFileMode);
    if (fd_ < 0) return base::fail(systemError("open", path_, errno));
    created_ = true;
    // A file left by an earlier run keeps its old mode through O_TRUNC; the umask may not widen it.
    if (::fchmod(fd_, kPartialFileMode) != 0) return base::fail(systemError("chmod", path_, errno));
    return {};
  }

  base::Status writeAt(std::span<const std::byte> bytes, std::int64_t offset) {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(systemError("write", path_, errno));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      offset += n;
    }
    return {};
  }

  base::Status syncAndClose() {
    if (::fsync(fd_) != 0) return base::fail(systemError("sync", path_, errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::fail(systemError("close", path_, errno));
    return {};
  }

  base::Status renameOnto(const std::string& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      const int err = errno;
      return base::fail(base::wrap(fmt::format("rename {} {}", path_, destination), base::Error::fromErrno(err)));
    }
    renamed_ = true;
    base::syncParentFolder(destination);
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool renamed_ = false;
};

std::string blockFailed(std::int64_t index) { return fmt::format("transferring block {} failed", index); }

double bytesPerSecond(std::int64_t bytes, std::chrono::steady_clock::time_point since) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

}  // namespace

base::Result<WrittenDownload> writeDownloadToDisk(const std::string& destination, const transfer::Manifest& manifest,
                                                  const DownloadHooks& hooks) {
  PartialFile partial(destination + std::string(kPartialFileSuffix));
  if (auto created = partial.create(); !created) {
    return base::fail(finalError("could not create the file", std::move(created.error())));
  }

  const auto started = std::chrono::steady_clock::now();
  std::int64_t written = 0;
  using Chunks = std::span<const transfer::Chunk>;
  const Chunks chunks = manifest.chunks ? Chunks(*manifest.chunks) : Chunks();
  for (const transfer::Chunk& chunk : chunks) {
    if (hooks.stop.closed()) return base::fail(base::cancelledError());
    auto bytes = hooks.readChunk(chunk.index);
    if (!bytes) return base::failWrap(blockFailed(chunk.index), std::move(bytes.error()));
    // A chunk of another size would leave a hole or overwrite its neighbour: a corrupt file.
    if (std::cmp_not_equal(bytes->size(), chunk.length)) {
      return base::fail(finalError(blockFailed(chunk.index),
                                   base::Error(fmt::format("the agent sent {} bytes, the manifest lists {}",
                                                           bytes->size(), chunk.length))));
    }
    if (hooks.waitForBandwidth && !hooks.waitForBandwidth(chunk.length, hooks.stop)) {
      return base::fail(base::cancelledError());
    }
    if (auto stored = partial.writeAt(*bytes, chunk.offset); !stored) {
      return base::fail(finalError("writing to disk failed", std::move(stored.error())));
    }
    written += chunk.length;
    if (hooks.progress) hooks.progress({.writtenBytes = written, .speedBps = bytesPerSecond(written, started)});
  }

  // A transfer stopped after its last chunk still leaves nothing behind.
  if (hooks.stop.closed()) return base::fail(base::cancelledError());
  if (auto saved = partial.syncAndClose(); !saved) {
    return base::fail(finalError("could not save the file to disk", std::move(saved.error())));
  }
  if (auto moved = partial.renameOnto(destination); !moved) {
    return base::fail(finalError("could not rename the completed file", std::move(moved.error())));
  }
  return WrittenDownload{.handshake = hooks.complete ? hooks.complete() : base::Status()};
}

}  // namespace connectbridge
