#pragma once

// Stored files opened for downloads, with their manifests. A manifest is kept while its file stays
// unchanged, so a file downloaded again is not hashed again.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/owned_fd.h"
#include "agent/internal/transfer/manifest.h"
#include "tools/storage-agent/data_folder.h"

namespace storageagent {

struct StoredFile {
  base::OwnedFd file;
  transfer::Manifest manifest;  // its path is the stored path
};

class StoredFiles {
 public:
  explicit StoredFiles(DataFolder folder) : folder_(std::move(folder)) {}

  // Opens the regular file stored under `path` (a path that storedPath accepted; a symbolic link
  // is refused, not followed) and describes it in chunks of chunkSizeBytes (4 MiB when 0). A file
  // that is not there fails with Kind::NotExist.
  base::Result<StoredFile> open(const base::Context& ctx, const std::string& path, std::int64_t chunkSizeBytes);

 private:
  // What tells one version of a file from another.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Known {
    Identity identity;
    transfer::Manifest manifest;
  };

  DataFolder folder_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::int64_t>, Known> known_;  // by path and chunk size
};

}  // namespace storageagent
