/*
 * Reads a file front to back with positioned reads, advancing its own offset by what each one
 * returned.
 */
#include "agent/internal/transfer/file_reader.h"

#include <unistd.h>

#include <cerrno>

namespace transfer {

base::Result<std::size_t> FileReader::read(std::span<std::byte> buffer) {
  while (true) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::wrap("read " + path_, base::Error::fromErrno(errno)));
    // An empty buffer also yields 0, which must not pass for the end.
    if (n == 0 && !buffer.empty()) return base::fail(endOfStreamError());
    offset_ += n;
    return static_cast<std::size_t>(n);
  }
}

}  // namespace transfer
