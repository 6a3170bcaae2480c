#pragma once

// What the agent holds of files being uploaded, so that a later upload of the same file resumes:
// the bytes received so far in a partial file, and a log of the chunks whose bytes were verified.
// Both live in the uploads folder under the SHA-256 of the stored path ("<digest>.part",
// "<digest>.chunks"); they survive a restart of the agent. A file of one chunk has nothing to
// resume but that chunk, so it goes without a log: creating and deleting one per small file is
// most of what a folder of them costs the file system.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/internal/base/direct_io.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/owned_fd.h"
#include "agent/internal/transfer/manifest.h"
#include "tools/storage-agent/data_folder.h"

namespace storageagent {

// The partial state of one stored path. Every member is safe to call from several streams at once.
class PartialUpload {
 public:
  PartialUpload(std::string partFile, std::string logFile);

  // The indexes of the manifest's chunks that are not held yet, in order.
  std::vector<std::int64_t> missingIndexes(const transfer::Manifest& manifest);

  // Keeps the bytes of a chunk, which the caller verified against it; `logged` says whether the
  // chunk is written to the log, to be known after a restart.
  base::Status store(const transfer::Chunk& chunk, std::span<const std::byte> bytes, bool logged);

  // When every chunk of the manifest is held, gives the file the manifest's size and modification
  // time, flushes it and renames it to destination (its folders made as needed); the partial
  // state starts afresh afterwards, and the status of the file in place is returned. Otherwise
  // fails, saying how many chunks are missing.
  base::Result<struct stat> complete(const transfer::Manifest& manifest, const std::string& destination);

 private:
  // A verified chunk, by its offset; held chunks never overlap.
  struct Held {
    std::int64_t index = 0;
    std::int64_t length = 0;
    transfer::Sha256Digest sha256;
  };

  friend class UploadStore;
  // Reads the log once, keeping only the chunks whose bytes still verify.
  void load();
  bool holds(const transfer::Chunk& chunk) const;
  void remember(std::int64_t offset, Held held);
  base::Status openPart();
  base::Status openLog();
  void closeFiles();

  const std::string partFile_;
  const std::string logFile_;
  std::mutex mu_;
  bool loaded_ = false;
  bool logExists_ = false;  // a log was found or written since the last completion
  std::map<std::int64_t, Held> held_;
  // Chunks go to the disk without passing through the page cache where it allows.
  std::optional<base::DirectWriter> part_;
  base::OwnedFd log_;
};

// The partial uploads of one data folder: one PartialUpload per stored path while a stream uses it.
class UploadStore {
 public:
  explicit UploadStore(std::string dir) : dir_(std::move(dir)) {}

  // The partial state of the stored path, read from disk when no stream holds it already.
  std::shared_ptr<PartialUpload> open(const std::string& path);

 private:
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<PartialUpload>> open_;
};

}  // namespace storageagent
