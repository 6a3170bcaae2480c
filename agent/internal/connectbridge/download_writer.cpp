#include "agent/internal/connectbridge/download_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/base/direct_io.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/owned_fd.h"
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

base::Error renameError(const std::string& from, const std::string& to, int errnum) {
  return base::wrap(fmt::format("rename {} {}", from, to), base::Error::fromErrno(errnum));
}

// The partial file of one attempt. Unless it was renamed into place, it is closed and removed when
// the attempt ends, however it ends; a path it did not create itself is never removed.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    file_.reset();
    if (created_ && !renamed_) ::unlink(path_.c_str());
  }

  // O_NOFOLLOW (in DirectWriter): a symbolic link planted at the partial path must not redirect
  // the bytes.
  base::Status create() {
    auto opened = base::DirectWriter::open(path_, kPartialFileMode);
    if (!opened) return std::unexpected(opened.error());
    file_.emplace(std::move(*opened));
    created_ = true;
    // A file left by an earlier run keeps its old mode and length; the umask may not widen it.
    if (::ftruncate(file_->fd(), 0) != 0) return base::fail(systemError("truncate", path_, errno));
    if (::fchmod(file_->fd(), kPartialFileMode) != 0) return base::fail(systemError("chmod", path_, errno));
    return {};
  }

  // Chunks go to the disk without passing through the page cache where it allows.
  base::Status writeAt(std::span<const std::byte> bytes, std::int64_t offset) { return file_->writeAt(bytes, offset); }

  base::Status syncAndClose() {
    if (::fsync(file_->fd()) != 0) return base::fail(systemError("sync", path_, errno));
    return file_->close();
  }

  base::Status renameOnto(const std::string& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) return base::fail(renameError(path_, destination, errno));
    renamed_ = true;
    base::syncParentFolder(destination);
    return {};
  }

  // Moves the file to `destination` unless something is there already: false then, and the file
  // stays where it is.
  base::Result<bool> renameOntoNothing(const std::string& destination) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      if (err == EEXIST) return false;
      if (err != EINVAL && err != ENOSYS) return base::fail(renameError(path_, destination, err));
      // A file system without that flag: a hard link is never made over an existing name either.
      if (::link(path_.c_str(), destination.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return base::fail(renameError(path_, destination, errno));
      }
      ::unlink(path_.c_str());
    }
    renamed_ = true;
    base::syncParentFolder(destination);
    return true;
  }


 private:
  std::string path_;
  std::optional<base::DirectWriter> file_;
  bool created_ = false;
  bool renamed_ = false;
};

std::string blockFailed(std::int64_t index) { return fmt::format("transferring block {} failed", index); }

// The file at a path, told apart from any file that takes its place later.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

constexpr int kMaxNameClashes = 100;

// Puts the finished file in place. Without nextFreeName it replaces whatever is at the destination.
// With it, only the file that was there when the attempt began (`replaceable`, an earlier run's) is
// replaced; a file that appeared meanwhile is left alone and the download takes a free name.
base::Result<std::string> putInPlace(PartialFile& partial, std::string destination,
                                     const std::optional<FileIdentity>& replaceable, const DownloadHooks& hooks) {
  if (!hooks.nextFreeName) {
    if (auto moved = partial.renameOnto(destination); !moved) return base::fail(std::move(moved.error()));
    return destination;
  }
  for (int clash = 0; clash < kMaxNameClashes; ++clash) {
    auto moved = partial.renameOntoNothing(destination);
    if (!moved) return base::fail(std::move(moved.error()));
    if (*moved) return destination;
    if (replaceable && identityOf(destination) == replaceable) {
      if (auto replaced = partial.renameOnto(destination); !replaced) return base::fail(std::move(replaced.error()));
      return destination;
    }
    auto next = hooks.nextFreeName();
    if (!next) return base::fail(std::move(next.error()));
    destination = std::move(*next);
  }
  return base::fail(base::Error("could not find a free file name"));
}

double bytesPerSecond(std::int64_t bytes, std::chrono::steady_clock::time_point since) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

}  // namespace

base::Result<WrittenDownload> writeDownloadToDisk(const std::string& destination, const transfer::Manifest& manifest,
                                                  const DownloadHooks& hooks) {
  const std::optional<FileIdentity> replaceable = identityOf(destination);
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
  auto saved = putInPlace(partial, destination, replaceable, hooks);
  if (!saved) return base::fail(finalError("could not rename the completed file", std::move(saved.error())));
  return WrittenDownload{.handshake = hooks.complete ? hooks.complete() : base::Status(), .savedPath = std::move(*saved)};
}

}  // namespace connectbridge
