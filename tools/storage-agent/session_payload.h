#pragma once

// The `assign` command's work: record a transfer's assignment in the agent's data folder and
// build the session payload that a portal page posts to the bridge for it, with the PEMs of the
// test PKI.

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/time.h"

namespace storageagent {

// The agent id that payloads name.
inline constexpr std::string_view kAgentId = "tamlo-reference-agent";

// What the bridge decodes from POST /v1/transfers/{id}/session.
struct SessionPayload {
  std::string transferId;
  std::string operation;
  std::string path;
  bool folderScoped = false;
  std::int64_t folderFiles = 0;
  std::int64_t folderTotalBytes = 0;
  std::string token;
  std::int64_t chunkSizeBytes = 0;
  base::Time expiresAt;
  std::string agentId;
  std::string agentDataPlaneAddress;
  std::string agentTlsName;
  std::string certificatePem;
  std::string privateKeyPem;
  std::string agentCaCertificatePem;
  std::string sourceAgentId;
  std::string batchId;
  std::string batchLabel;
  std::int64_t batchTotal = 0;
  std::string folderRoot;

  static constexpr auto jsonFields() {
    using base::json::field;
    using P = SessionPayload;
    return std::tuple{field("transferId", &P::transferId),
                      field("operation", &P::operation),
                      field("path", &P::path),
                      field("folderScoped", &P::folderScoped),
                      field("folderFiles", &P::folderFiles),
                      field("folderTotalBytes", &P::folderTotalBytes),
                      field("token", &P::token),
                      field("chunkSizeBytes", &P::chunkSizeBytes),
                      field("expiresAt", &P::expiresAt),
                      field("agentId", &P::agentId),
                      field("agentDataPlaneAddress", &P::agentDataPlaneAddress),
                      field("agentTlsName", &P::agentTlsName),
                      field("certificatePem", &P::certificatePem),
                      field("privateKeyPem", &P::privateKeyPem),
                      field("agentCaCertificatePem", &P::agentCaCertificatePem),
                      field("sourceAgentId", &P::sourceAgentId),
                      field("batchId", &P::batchId),
                      field("batchLabel", &P::batchLabel),
                      field("batchTotal", &P::batchTotal),
                      field("folderRoot", &P::folderRoot)};
  }
};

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
base::Result<SessionPayload> assign(const AssignRequest& request, base::Time now);

// The subject common name of a PEM certificate.
base::Result<std::string> certificateCommonName(const std::string& certificatePem);

}  // namespace storageagent
