/*
 * Turns an assign request into the session payload for one transfer and records the matching
 * assignment in the agent's data folder. The request and its path are checked first; then the
 * payload gets its token, the three PEM texts for the client side and the TLS name found in the
 * agent's certificate. The assignment is built from the finished payload, so both carry the same
 * token and expiry. Recording comes last: a failure in an earlier step leaves no assignment
 * behind, and the payload is returned only once the record is written.
 */
#include "tools/storage-agent/session_payload.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <type_traits>

#include "agent/internal/base/files.h"
#include "agent/internal/transfer/manifest.h"
#include "tools/storage-agent/assignments.h"
#include "tools/storage-agent/data_folder.h"

namespace storageagent {

namespace {

// Gives a token of 48 characters, as each byte becomes two hex digits.
constexpr std::size_t kTokenBytes = 24;

base::Result<std::string> randomToken() {
  unsigned char random[kTokenBytes];
  // A failing generator ends the request, so no token is ever made from an unfilled buffer.
  if (const int rc = gnutls_rnd(GNUTLS_RND_KEY, random, sizeof random); rc < 0) {
    return base::fail(std::string("random token: ") + gnutls_strerror(rc));
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // The high half of the byte comes first: 0xa7 gives 'a' (10) and then '7'.
  for (const unsigned char byte : random) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 15]);
  }
  return token;
}

// Reports the first rule broken, in this order. A chunk size of 0 passes as "none given", and an
// expiry of 0 seconds passes too. The path is left to storedPath() in assign().
base::Status checkRequest(const AssignRequest& request) {
  if (request.transferId.empty()) return base::fail("transfer id is required");
  if (request.operation != kUploadOperation && request.operation != kDownloadOperation) {
    return base::fail("operation must be upload or download");
  }
  if (request.address.empty()) return base::fail("agent address is required");
  if (request.chunkSizeBytes < 0) return base::fail("chunk size must not be negative");
  if (request.chunkSizeBytes > transfer::kMaxChunkSizeBytes) {
    return base::fail("chunk size must be at most " + std::to_string(transfer::kMaxChunkSizeBytes) + " bytes");
  }
  if (request.expiresIn.count() < 0) return base::fail("expiry must not lie in the past");
  if (request.folderScoped && request.operation != kUploadOperation) {
    return base::fail("only uploads can be folder-scoped");
  }
  return {};
}

// gnutls_x509_crt_t is itself a pointer, so the unique_ptr below is declared on the type it points
// to and frees it through this deleter.
struct CertificateDeinit {
  void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};

base::Result<std::string> readPem(const std::string& dir, const char* name) {
  auto text = base::readFile(dir + "/" + name);
  if (!text) return base::failWrap("read PKI", std::move(text.error()));
  return text;
}

}  // namespace

base::Result<std::string> certificateCommonName(const std::string& certificatePem) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return base::fail("cannot allocate a certificate");
  // Takes ownership straight after the init, so that each return below releases the certificate.
  const std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeinit> certificate(raw);
  // The datum borrows the string's bytes without copying them. Its field is not const, hence the
  // cast, though the import only reads.
  const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(certificatePem.data())),
                           static_cast<unsigned>(certificatePem.size())};
  if (const int rc = gnutls_x509_crt_import(raw, &pem, GNUTLS_X509_FMT_PEM); rc < 0) {
    return base::fail(std::string("parse certificate: ") + gnutls_strerror(rc));
  }
  char name[256];
  // Goes in as the room in name and comes back as the length of the text. A longer name makes the
  // call fail instead of being cut short. The two zeros ask for the first common name, decoded and
  // not as raw DER.
  std::size_t size = sizeof name;
  if (const int rc = gnutls_x509_crt_get_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &size); rc < 0) {
    return base::fail(std::string("certificate common name: ") + gnutls_strerror(rc));
  }
  return std::string(name, size);
}

base::Result<transfer::directTransferAccess> assign(const AssignRequest& request, base::Time now) {
  if (auto checked = checkRequest(request); !checked) return base::fail(std::move(checked.error()));
  // The assignment gets the path in the form returned here, while the payload repeats it as the
  // request spelled it.
  auto path = storedPath(request.path);
  if (!path) return base::failWrap("path", std::move(path.error()));

  transfer::directTransferAccess payload{.transferId = request.transferId,
                                         .operation = request.operation,
                                         .path = request.path,
                                         .folderScoped = request.folderScoped,
                                         .folderFiles = request.folderFiles,
                                         .folderTotalBytes = request.folderTotalBytes,
                                         .token = request.token,
                                         .chunkSizeBytes = request.chunkSizeBytes,
                                         .expiresAt = now + request.expiresIn,
                                         .agentId = std::string(kAgentId),
                                         .agentDataPlaneAddress = request.address,
                                         .batchId = request.batchId,
                                         .batchLabel = request.batchLabel,
                                         .batchTotal = request.batchTotal,
                                         .folderRoot = request.folderRoot};
  // A token given in the request is used as it stands.
  if (payload.token.empty()) {
    auto token = randomToken();
    if (!token) return base::fail(std::move(token.error()));
    payload.token = std::move(*token);
  }
  // Each pair ties a payload field to its file, and the loop fills the field through the pointer.
  // The first file that cannot be read ends the whole request.
  for (auto [field, name] :
       {std::pair{&payload.certificatePem, "client-cert.pem"}, std::pair{&payload.privateKeyPem, "client-key.pem"},
        std::pair{&payload.agentCaCertificatePem, "ca.pem"}}) {
    auto pem = readPem(request.pkiDir, name);
    if (!pem) return base::fail(std::move(pem.error()));
    *field = std::move(*pem);
  }
  // Read only for the name in it; this certificate does not go into the payload.
  auto agentCertificate = readPem(request.pkiDir, "agent-cert.pem");
  if (!agentCertificate) return base::fail(std::move(agentCertificate.error()));
  auto agentName = certificateCommonName(*agentCertificate);
  if (!agentName) return base::failWrap("agent certificate", std::move(agentName.error()));
  payload.agentTlsName = std::move(*agentName);

  // expiresAt was set when the payload was built, so it can be dereferenced here. The stored path
  // can be moved, as nothing below uses it.
  const Assignment assignment{.transferId = payload.transferId,
                              .operation = payload.operation,
                              .path = std::move(*path),
                              .token = payload.token,
                              .expiresAt = *payload.expiresAt,
                              .chunkSizeBytes = payload.chunkSizeBytes,
                              .folderScoped = payload.folderScoped};
  if (auto recorded = AssignmentStore(DataFolder(request.dataDir).assignmentsDir()).record(assignment); !recorded) {
    return base::failWrap("record assignment", std::move(recorded.error()));
  }
  return payload;
}

}  // namespace storageagent
