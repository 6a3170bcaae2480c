#pragma once

// Assignments: what the agent was told about a transfer before its streams arrive (the token, the
// operation, the path), kept as one JSON file per transfer in the data folder, so that a running
// agent sees assignments recorded after it started.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/time.h"
#include "agent/internal/transfer/quic_protocol.h"

namespace storageagent {

inline constexpr std::string_view kUploadOperation = "upload";
inline constexpr std::string_view kDownloadOperation = "download";

// The refusal for a transfer that the agent holds no assignment for.
inline constexpr std::string_view kAssignmentNotReady = "assignment is not ready";

struct Assignment {
  std::string transferId;
  std::string operation;  // "upload" or "download"
  std::string path;       // normalized; for folder-scoped uploads the folder that holds every file
  std::string token;
  base::Time expiresAt;
  std::int64_t chunkSizeBytes = 0;  // 0: any for uploads, 4 MiB for downloads
  bool folderScoped = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("transferId", &Assignment::transferId),
                      field("operation", &Assignment::operation),
                      field("path", &Assignment::path),
                      field("token", &Assignment::token),
                      field("expiresAt", &Assignment::expiresAt),
                      field("chunkSizeBytes", &Assignment::chunkSizeBytes),
                      field("folderScoped", &Assignment::folderScoped)};
  }
};

// The assignment files of one folder, "<transfer id>.json" with every byte of the id outside
// [A-Za-z0-9_-] written as %XX.
class AssignmentStore {
 public:
  explicit AssignmentStore(std::string dir) : dir_(std::move(dir)) {}

  // Replaces the transfer's assignment atomically.
  base::Status record(const Assignment& assignment) const;
  // The transfer's assignment, or nullopt when none is recorded.
  base::Result<std::optional<Assignment>> find(std::string_view transferId) const;

 private:
  base::Result<std::string> fileOf(std::string_view transferId) const;

  std::string dir_;
};

// Whether the hello may use the assignment. On success, the stored path of the file the stream
// carries; on refusal an error whose text is the reason sent back to the client.
base::Result<std::string> admit(const Assignment& assignment, const transfer::transferHello& hello, base::Time now);

}  // namespace storageagent
