#pragma once

// Byte streams over memory, for tests and fuzzing of everything that speaks frames.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/internal/transfer/quic_protocol.h"

namespace transfer {

// Reads the given bytes (which must outlive the reader), at most `maxPiece` per call, then ends
// with `endError` (by default the end of the stream).
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data, std::size_t maxPiece = SIZE_MAX,
                        std::optional<base::Error> endError = std::nullopt)
      : data_(data), maxPiece_(std::max<std::size_t>(maxPiece, 1)), endError_(std::move(endError)) {}

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    ++calls_;
    if (buffer.empty()) return 0;
    if (data_.empty()) return base::fail(endError_.value_or(endOfStreamError()));
    const std::size_t n = std::min({buffer.size(), data_.size(), maxPiece_});
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

  // What has not been read yet.
  std::string_view rest() const { return data_; }
  std::size_t calls() const { return calls_; }

 private:
  std::string_view data_;
  std::size_t maxPiece_;
  std::optional<base::Error> endError_;
  std::size_t calls_ = 0;
};

// Appends what is written to a string, taking at most `maxPiece` bytes per call.
class MemoryWriter final : public ByteWriter {
 public:
  explicit MemoryWriter(std::size_t maxPiece = SIZE_MAX) : maxPiece_(std::max<std::size_t>(maxPiece, 1)) {}

  base::Result<std::size_t> write(std::span<const std::byte> bytes) override {
    const std::size_t n = std::min(bytes.size(), maxPiece_);
    data_.append(reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }

  const std::string& data() const { return data_; }

 private:
  std::size_t maxPiece_;
  std::string data_;
};

}  // namespace transfer
