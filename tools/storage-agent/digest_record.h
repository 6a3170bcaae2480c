#pragma once

// A stored file's chunk digests written down beside the data, so that a download of a file the
// agent verified when it came in does not read and hash the whole file again before its first
// chunk. A record counts only for the very version of the file it was written for (same inode,
// size, modification and change times), and a download client checks every chunk anyway: a
// record that is stale or torn is a miss, never a wrong file.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/transfer/digest.h"

namespace storageagent {

// What tells one version of a file from another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& info);

struct DigestRecord {
  FileIdentity identity;
  std::int64_t chunkSizeBytes = 0;
  std::vector<transfer::Sha256Digest> digests;  // chunk by chunk; all but the last chunkSizeBytes long
};

// Writes the record in place of any older one (atomically, so a crash leaves the old or the new).
base::Status writeDigestRecord(const std::string& file, const DigestRecord& record);

// The record in the file, or nothing when there is none or it is not whole and well formed. The
// number of digests is checked against the identity's size and the chunk size.
std::optional<DigestRecord> readDigestRecord(const std::string& file);

}  // namespace storageagent
