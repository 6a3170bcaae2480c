#pragma once

// Writes of large file ranges that bypass the page cache (O_DIRECT) where the file system and the
// range allow it. Bytes written this way are copied once, by the device, instead of once into the
// page cache and again to the device; on machines where dirtying fresh page-cache pages is costly
// this is most of a verified transfer's CPU. Durability is unchanged: the caller's fsync decides it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/base/owned_fd.h"

namespace base {

// Addresses, offsets and lengths of direct writes are multiples of this (every common device's
// logical block size divides it).
inline constexpr std::size_t kDirectIoAlignment = 4096;

// A byte buffer whose start is aligned for direct writes. Growing it drops its contents.
class AlignedBuffer {
 public:
  std::span<std::byte> resize(std::size_t size);
  std::byte* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::byte* bytes) const { ::operator delete[](bytes, std::align_val_t(kDirectIoAlignment)); }
  };
  std::unique_ptr<std::byte[], Free> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Ranges shorter than this go through the page cache: for a small file, a direct write and the
// second open it needs cost more than the copy they save.
inline constexpr std::size_t kDirectWriteMinimum = 1 << 20;

// A file open for ordinary positioned writes and, from its first large write on and where the file
// system supports it, also for direct ones.
class DirectWriter {
 public:
  // Opens (creating it with `mode` when missing) the file for reading and writing.
  static Result<DirectWriter> open(const std::string& path, int mode);

  // Writes all of data at offset: the aligned middle of the range directly when data's address
  // and the offset allow it, the rest (and everything, where direct writes are refused) through
  // the page cache.
  Status writeAt(std::span<const std::byte> data, std::int64_t offset);

  // Closes the file, saying when closing failed (some file systems report write errors only then).
  Status close();

  int fd() const { return buffered_.get(); }
  bool direct() const { return direct_.valid(); }

 private:
  DirectWriter(std::string path, OwnedFd buffered) : path_(std::move(path)), buffered_(std::move(buffered)) {}

  std::string path_;
  OwnedFd buffered_;
  OwnedFd direct_;
  bool triedDirect_ = false;
};

// Reads of an open file that bypass the page cache where the file system allows: through a second
// open file description of the same file (never a file renamed into its place since).
class DirectReader {
 public:
  // `fd` stays the caller's and must outlive the reader; `path` names the file in errors.
  DirectReader(int fd, std::string path);

  // Fills `buffer` with `length` bytes from `offset` (resizing it); a file that ends first is an
  // error.
  Status readAt(AlignedBuffer& buffer, std::size_t length, std::int64_t offset);

  bool direct() const { return direct_.valid(); }

 private:
  int fd_;
  std::string path_;
  OwnedFd direct_;
};

}  // namespace base
