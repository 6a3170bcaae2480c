#pragma once

// The log files: the live file "tamlo-connect.log" in the application folder, rotated into dated
// segments beside it when it grows past a segment size, and pruned so that all files together stay
// under a total size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/owned_fd.h"
#include "agent/internal/base/time.h"
#include "agent/internal/connectlog/connectlog.h"

namespace connectlog {

// The segment size start-up passes to OpenRotating.
inline constexpr std::int64_t kDefaultSegmentBytes = 10 * 1024 * 1024;
// Read() returns at most this many bytes, the end of the live file.
inline constexpr std::int64_t kReadLimitBytes = 2 * 1024 * 1024;

// Where rotation takes the time of a segment's name from; tests pin it.
using Clock = std::function<base::Time()>;

// An open file descriptor, closed when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool isOpen() const { return fd_.valid(); }
  // Closes the descriptor; "invalid argument" when none is open.
  base::Status close();

 private:
  base::OwnedFd fd_;
};

// The live file's path: "<user config>/TamloConnect/tamlo-connect.log".
base::Result<std::string> FilePath();

// Creates the folder (0755) and opens the live file for appending (created 0644). `path` defaults
// to FilePath(), as for every function below that takes one.
base::Result<File> Open(const std::optional<std::string>& path = std::nullopt);

// The last kReadLimitBytes of the live file (possibly starting mid-line); empty when it is missing.
base::Result<std::string> Read(const std::optional<std::string>& path = std::nullopt);

// Empties the live file and deletes every segment, for when no writer is open.
base::Status Clear(const std::optional<std::string>& path = std::nullopt);

// One segment beside the live file.
struct rotatedFile {
  std::string path;
  std::int64_t size = 0;
};

// The segments of the live file at livePath, oldest first: files (not folders) named
// "<stem>-…<ext>" after the live file's stem and extension.
base::Result<std::vector<rotatedFile>> rotatedFiles(const std::string& livePath);

// The live log file as a Writer. Every operation takes `mu`, so records never interleave and
// rotation, pruning and clearing never run during a write.
class RotatingWriter final : public Writer {
 public:
  // Takes over an open live file of `size` bytes; OpenRotating is the usual way to get one.
  RotatingWriter(File file, std::string path, std::int64_t size, std::int64_t maxBytes,
                 Clock clock = nullptr);

  // Appends one record with one write call, rotating first when the record would take the live
  // file past the segment limit. A file still empty is never rotated, so no record is ever split;
  // a record that does not fit on the disk is taken out again whole.
  base::Result<std::size_t> write(std::string_view bytes) override;

  // Limit for the live file and all segments together (negative means 0, no limit); prunes at once.
  base::Status SetMaxTotalBytes(std::int64_t limit);
  std::int64_t MaxTotalBytes() const {
    std::lock_guard lock(mu);
    return maxTotalBytes;
  }
  // Empties the live file and deletes every segment; writing goes on into the emptied file.
  base::Status Clear();
  // Closes the live file; "invalid argument" when none is open.
  base::Status Close();
  // Where the live file is.
  const std::string& livePath() const { return path; }

 private:
  std::int64_t segmentLimitLocked() const;
  base::Status rotateLocked();
  base::Status reopenLocked(base::Error cause);
  void dropPartialRecordLocked(std::size_t written);
  base::Status pruneLocked();

  mutable std::mutex mu;
  File file;
  std::string path;
  std::int64_t size;
  std::int64_t maxBytes;
  std::int64_t maxTotalBytes = 0;
  std::int64_t sequence = 0;
  Clock clock_;
};

// Opens the live file and wraps it in a writer with no total limit.
base::Result<std::shared_ptr<RotatingWriter>> OpenRotating(
    std::int64_t segmentSize, const std::optional<std::string>& path = std::nullopt,
    Clock clock = nullptr);

}  // namespace connectlog
