#pragma once

// The session payload: the JSON a portal issues for one transfer and a page posts to the bridge
// (POST /v1/transfers/{id}/session) to bootstrap it. The storage agent writes it, the bridge reads
// it; both use this one definition so the wire format cannot drift between them.

#include <cstdint>
#include <string>
#include <tuple>

#include "agent/internal/base/json.h"
#include "agent/internal/transfer/connect_session.h"
#include "agent/internal/transfer/manifest.h"

namespace transfer {

struct directTransferAccess {
  std::string transferId;
  std::string operation;
  std::string path;
  bool folderScoped = false;
  std::int64_t folderFiles = 0;
  std::int64_t folderTotalBytes = 0;
  std::string token;
  std::int64_t chunkSizeBytes = 0;
  // Absent, null or the wire's zero time all read as "no expiry", which counts as expired.
  ModifiedTime expiresAt;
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
    using A = directTransferAccess;
    return std::tuple{field("transferId", &A::transferId),
                      field("operation", &A::operation),
                      field("path", &A::path),
                      field("folderScoped", &A::folderScoped),
                      field("folderFiles", &A::folderFiles),
                      field("folderTotalBytes", &A::folderTotalBytes),
                      field("token", &A::token),
                      field("chunkSizeBytes", &A::chunkSizeBytes),
                      field("expiresAt", &A::expiresAt),
                      field("agentId", &A::agentId),
                      field("agentDataPlaneAddress", &A::agentDataPlaneAddress),
                      field("agentTlsName", &A::agentTlsName),
                      field("certificatePem", &A::certificatePem),
                      field("privateKeyPem", &A::privateKeyPem),
                      field("agentCaCertificatePem", &A::agentCaCertificatePem),
                      field("sourceAgentId", &A::sourceAgentId),
                      field("batchId", &A::batchId),
                      field("batchLabel", &A::batchLabel),
                      field("batchTotal", &A::batchTotal),
                      field("folderRoot", &A::folderRoot)};
  }

  // Every credential field the agent needs is present.
  bool hasCredentials() const;
  ConnectCredentials credentials() const;
};

}  // namespace transfer
