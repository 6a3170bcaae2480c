#pragma once

#include <sys/types.h>

#include <string>

#include "agent/internal/transfer/quic_protocol.h"

namespace transfer {

// Sequential reads of an open file with pread, so the file position is never shared state. Does not
// own the descriptor; path names the file in errors.
class FileReader final : public ByteReader {
 public:
  FileReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  base::Result<std::size_t> read(std::span<std::byte> buffer) override;

 private:
  int fd_;
  const std::string& path_;
  off_t offset_ = 0;
};

}  // namespace transfer
