/*
 * Checks a session payload for its credential fields and converts it into the ConnectCredentials a
 * dial takes.
 */
#include "agent/internal/transfer/session_payload.h"

namespace transfer {

// Tests for emptiness alone; operation, path, expiry and sourceAgentId do not affect the result.
bool directTransferAccess::hasCredentials() const {
  return !token.empty() && !agentId.empty() && !agentDataPlaneAddress.empty() && !agentTlsName.empty() &&
         !certificatePem.empty() && !privateKeyPem.empty() && !agentCaCertificatePem.empty();
}

// Copies without checking. The folder counts, folderRoot and the batch fields are not carried
// over.
ConnectCredentials directTransferAccess::credentials() const {
  ConnectCredentials creds;
  creds.TransferID = transferId;
  creds.Operation = operation;
  creds.Path = path;
  creds.FolderScoped = folderScoped;
  creds.Token = token;
  creds.ChunkSizeBytes = chunkSizeBytes;
  creds.TokenExpiresAt = expiresAt;
  creds.AgentID = agentId;
  creds.AgentDataPlaneAddress = agentDataPlaneAddress;
  creds.AgentTLSName = agentTlsName;
  creds.CertificatePEM = certificatePem;
  creds.PrivateKeyPEM = privateKeyPem;
  creds.AgentCACertificatePEM = agentCaCertificatePem;
  creds.SourceAgentID = sourceAgentId;
  return creds;
}

}  // namespace transfer
