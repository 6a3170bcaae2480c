#include "agent/internal/base/direct_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

namespace base {

namespace {

constexpr std::int64_t kAlignment = static_cast<std::int64_t>(kDirectIoAlignment);

// A second open file description of an open file, for direct I/O; invalid where the system has no
// direct I/O (macOS) or the file system refuses it (tmpfs, some network ones).
OwnedFd reopenDirect(int fd, int access) {
#ifdef O_DIRECT
  return OwnedFd(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), access | O_DIRECT | O_CLOEXEC));
#else
  (void)fd;
  (void)access;
  return OwnedFd();
#endif
}

Error writeError(const std::string& path, int errnum) { return wrap("write " + path, Error::fromErrno(errnum)); }

Status pwriteAll(int fd, const std::string& path, std::span<const std::byte> data, std::int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(writeError(path, errno));
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

std::int64_t roundUp(std::int64_t value) { return (value + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

std::span<std::byte> AlignedBuffer::resize(std::size_t size) {
  if (size > capacity_) {
    const std::size_t capacity = (size + kDirectIoAlignment - 1) / kDirectIoAlignment * kDirectIoAlignment;
    bytes_.reset(static_cast<std::byte*>(::operator new[](capacity, std::align_val_t(kDirectIoAlignment))));
    capacity_ = capacity;
  }
  size_ = size;
  return {bytes_.get(), size_};
}

Result<DirectWriter> DirectWriter::open(const std::string& path, int mode) {
  OwnedFd buffered(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!buffered.valid()) return fail(wrap("open " + path, Error::fromErrno(errno)));
  return DirectWriter(path, std::move(buffered));
}

Status DirectWriter::writeAt(std::span<const std::byte> data, std::int64_t offset) {
  if (data.size() < kDirectWriteMinimum) return pwriteAll(buffered_.get(), path_, data, offset);
  if (!std::exchange(triedDirect_, true)) {
    // Without it, every write goes through the page cache.
    direct_ = reopenDirect(buffered_.get(), O_WRONLY);
  }
  if (!direct_.valid()) return pwriteAll(buffered_.get(), path_, data, offset);
  // The middle: from the first aligned offset to the last whole block, when the address lines up
  // with the offset's place in the block.
  const std::int64_t start = roundUp(offset);
  const std::int64_t end = (offset + static_cast<std::int64_t>(data.size())) / kAlignment * kAlignment;
  const auto head = static_cast<std::size_t>(start - offset);
  const auto address = reinterpret_cast<std::uintptr_t>(data.data()) + head;
  if (end <= start || address % kDirectIoAlignment != 0) return pwriteAll(buffered_.get(), path_, data, offset);

  if (auto written = pwriteAll(buffered_.get(), path_, data.first(head), offset); !written) return written;
  const std::span<const std::byte> middle = data.subspan(head, static_cast<std::size_t>(end - start));
  std::int64_t at = start;
  std::span<const std::byte> rest = middle;
  while (!rest.empty()) {
    const ssize_t n = ::pwrite(direct_.get(), rest.data(), rest.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL) {
      // The device wants a larger alignment than ours: the page cache takes this file from now on.
      direct_.reset();
      if (auto written = pwriteAll(buffered_.get(), path_, rest, at); !written) return written;
      break;
    }
    if (n < 0) return fail(writeError(path_, errno));
    rest = rest.subspan(static_cast<std::size_t>(n));
    at += n;
  }
  return pwriteAll(buffered_.get(), path_, data.subspan(head + middle.size()), end);
}

Status DirectWriter::close() {
  const int direct = direct_.release();
  const int buffered = buffered_.release();
  const int directClosed = direct >= 0 ? ::close(direct) : 0;
  const int directErrno = errno;
  if (buffered >= 0 && ::close(buffered) != 0) return fail(wrap("close " + path_, Error::fromErrno(errno)));
  if (directClosed != 0) return fail(wrap("close " + path_, Error::fromErrno(directErrno)));
  return {};
}

DirectReader::DirectReader(int fd, std::string path)
    : fd_(fd),
      path_(std::move(path)),
      direct_(reopenDirect(fd, O_RDONLY)) {}

Status DirectReader::readAt(AlignedBuffer& buffer, std::size_t length, std::int64_t offset) {
  const bool aligned = offset % kAlignment == 0;
  // A direct read takes whole blocks; the file's end may cut the last one short.
  const std::size_t wanted = direct_.valid() && aligned ? static_cast<std::size_t>(roundUp(static_cast<std::int64_t>(length))) : length;
  std::span<std::byte> into = buffer.resize(wanted);
  std::size_t got = 0;
  int fd = direct_.valid() && aligned ? direct_.get() : fd_;
  while (got < length) {
    const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, offset + static_cast<std::int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && fd != fd_) {
      // The device wants a larger alignment than ours: read through the page cache from now on.
      direct_.reset();
      fd = fd_;
      into = into.first(length);
      continue;
    }
    if (n < 0) return fail(wrap("read " + path_, Error::fromErrno(errno)));
    if (n == 0) return fail(Error("read " + path_ + ": the file ends before the range"));
    got += static_cast<std::size_t>(n);
    // A short direct read leaves the next offset unaligned: the rest goes through the page cache.
    if (got < length && fd != fd_ && got % kDirectIoAlignment != 0) fd = fd_;
  }
  buffer.resize(length);
  return {};
}

}  // namespace base
