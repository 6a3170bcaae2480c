/*
 * Streams an installer into a new temporary file and hands out its path once the status, the
 * digest and the file mode are in order. UpdateFile owns the file meanwhile: its destructor
 * removes it, so each early return cleans up, until keep() gives the path away. The steps are
 * write, close, compare, chmod and keep, in that order. The digest is the one the download
 * reports, so the file is not read again.
 */
#include "agent/internal/install/update_download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/base/httpclient.h"
#include "agent/internal/base/owned_fd.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/install/update_url.h"

namespace install {

namespace {

std::string systemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The file a download goes to: closed and removed on the way out unless kept.
class UpdateFile {
 public:
  static base::Result<UpdateFile> create(const std::string& extension) {
    UpdateFile file;
    const std::string folder = systemTempDir();
    file.path_ = folder + "/quorin-connect-update-XXXXXX" + extension;
    // Replaces the six X's in place and needs the length of what follows them to find them, 4 for
    // ".dmg".
    file.fd_ = base::OwnedFd(::mkostemps(file.path_.data(), static_cast<int>(extension.size()), O_CLOEXEC));
    if (!file.fd_.valid()) {
      // errno is saved before other calls can change it, and the path is cleared so that the
      // destructor has nothing to unlink.
      const int err = errno;
      file.path_.clear();
      return base::failWrap("create update download in " + folder, base::Error::fromErrno(err));
    }
    return file;
  }
  // Emptying the source's path matters: otherwise its destructor would remove the file the new
  // object owns.
  UpdateFile(UpdateFile&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), fd_(std::move(other.fd_)) {}
  UpdateFile& operator=(UpdateFile&&) = delete;
  ~UpdateFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  base::Status write(std::string_view bytes) {
    // write may take only part of the bytes, so the loop continues with the rest.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        return base::failWrap("write " + path_, base::Error::fromErrno(err));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Closed here rather than by the destructor, since close may be the one to report a failed write.
  base::Status close() {
    // The descriptor is released first so that the destructor does not close it a second time,
    // even if close fails.
    if (::close(fd_.release()) != 0) {
      const int err = errno;
      return base::failWrap("close " + path_, base::Error::fromErrno(err));
    }
    return {};
  }

  // The path, which now outlives this object.
  std::string keep() { return std::exchange(path_, std::string()); }

 private:
  UpdateFile() = default;

  std::string path_;
  base::OwnedFd fd_;
};

}  // namespace

base::Result<std::string> downloadAndVerify(const base::Context& context, const std::string& address,
                                            std::string_view digest, std::uint64_t maxBytes) {
  auto file = UpdateFile::create(updateURLExtension(address));
  if (!file) return base::fail(std::move(file.error()));

  base::HttpRequest request;
  request.url = address;
  request.followRedirects = true;
  // Set when the disk failed and not the transfer, so that the write's own error is the one
  // reported.
  std::optional<base::Error> writeFailure;
  bool bodyBegan = false;
  auto download = base::httpDownloadStream(
      request, maxBytes,
      [&](std::string_view piece) -> base::Status {
        bodyBegan = true;
        auto written = file->write(piece);
        if (!written) writeFailure = written.error();
        return written;
      },
      context);
  if (!download) {
    if (download.error().is(base::Kind::BodyTooLarge)) {
      return base::fail(fmt::format("update download exceeds the {} byte limit", maxBytes));
    }
    if (writeFailure) return base::failWrap("write update download", std::move(*writeFailure));
    // A failure once the body was flowing is a failed read of it; before, the request's own.
    if (bodyBegan) return base::failWrap("write update download", std::move(download.error()));
    return base::fail(std::move(download.error()));
  }
  // Checked after the body has been stored; an error page ends up in the file and is removed with
  // it.
  if (download->status != 200) {
    return base::fail(fmt::format("unexpected status {} downloading {}", download->status, address));
  }
  if (auto closed = file->close(); !closed) return base::failWrap("close update download", closed.error());

  const std::string expected(base::trimSpace(digest));
  // The expected digest is lowered only for the comparison; the message quotes it trimmed but in
  // its original case.
  if (base::toLowerASCII(expected) != download->sha256) {
    return base::fail(
        fmt::format("downloaded installer checksum {} does not match the manifest's {}", download->sha256, expected));
  }
  if (::chmod(file->path().c_str(), 0700) != 0) {
    const int err = errno;
    return base::failWrap("mark update installer executable",
                          base::wrap("chmod " + file->path(), base::Error::fromErrno(err)));
  }
  return file->keep();
}

}  // namespace install
