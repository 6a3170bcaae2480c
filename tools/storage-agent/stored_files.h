#pragma once

// Stored files opened for downloads, with their manifests. A file's chunk digests are kept while
// it stays unchanged: in memory, and for files of more than one chunk also in a record on disk
// (digest_record.h), so a file is hashed at most once, also across restarts of the agent, and a
// file that came in through an upload not at all.

#include <sys/stat.h>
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
#include "tools/storage-agent/digest_record.h"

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

  // Keeps the digests of the file under `path` from a manifest its bytes were verified against (or
  // hashed into); `info` is the file's status taken once it was in place. A manifest whose chunks
  // are not all of its chunk size (but the last) is not kept.
  void remember(const std::string& path, const struct stat& info, const transfer::Manifest& manifest);

 private:
  struct Known {
    FileIdentity identity;
    transfer::Manifest manifest;
  };

  void cache(const std::pair<std::string, std::int64_t>& key, const FileIdentity& identity,
             const transfer::Manifest& manifest);
  std::string recordFile(const std::string& path) const;

  DataFolder folder_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::int64_t>, Known> known_;  // by path and chunk size
};

}  // namespace storageagent
