#pragma once

// The `assign` command's work: record a transfer's assignment in the agent's data folder and
// build the session payload that a portal page posts to the bridge for it, with the PEMs of the
// test PKI.

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/base/time.h"
#include "agent/internal/transfer/session_payload.h"

namespace storageagent {

// The agent id that payloads name.
inline constexpr std::string_view kAgentId = "tamlo-reference-agent";

struct AssignRequest {
  std::string dataDir;
  std::string pkiDir;
  std::string address;  // the agent's host:port, as the bridge dials it
  std::string transferId;
  std::string operation;  // "upload" or "download"
  std::string path;
  std::string token;  // empty: a random one
  std::chrono::seconds expiresIn{3600};
  std::int64_t chunkSizeBytes = 0;  // 0: none given (uploads take any, downloads use 4 MiB)
  bool folderScoped = false;        // uploads only: path is a folder whose files arrive one by one
  std::int64_t folderFiles = 0;
  std::int64_t folderTotalBytes = 0;
  std::string batchId;
  std::string batchLabel;
  std::int64_t batchTotal = 0;
  std::string folderRoot;
};

// Checks the request, records the assignment (replacing an earlier one of the same transfer) and
// returns the payload. The agent's TLS name is the common name of the PKI's agent certificate.
base::Result<transfer::directTransferAccess> assign(const AssignRequest& request, base::Time now);

// The subject common name of a PEM certificate.
base::Result<std::string> certificateCommonName(const std::string& certificatePem);

}  // namespace storageagent
