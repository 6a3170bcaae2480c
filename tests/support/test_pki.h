#pragma once

// The test PKI: a test CA and the certificates it signs. Tests and benchmarks mint their
// certificates with it; the reference storage agent's `pki` command writes one for the demo and the
// end-to-end tests.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"

namespace testpki {

// A certificate and its private key: the certificate as PEM, the key as unencrypted PKCS#8 PEM.
struct IssuedCertificate {
  std::string certificatePem;
  std::string keyPem;
};

// A signer of certificates is an issued certificate whose own certificate says CA:true.
using CertificateAuthority = IssuedCertificate;

enum class CertificateRole {
  Server,  // TLS server and client use, as the agent's certificate has
  Client,  // TLS client use only
};

struct Validity {
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

struct CertificateRequest {
  std::string commonName;
  std::vector<std::string> dnsNames;  // subject alternative names; may be empty
  CertificateRole role = CertificateRole::Server;
  std::optional<Validity> validity;  // absent: from an hour ago to ten years ahead
};

// A new self-signed CA (ECDSA P-256, SHA-256) allowed to sign certificates and CRLs.
base::Result<CertificateAuthority> createCertificateAuthority(const std::string& commonName);

// The CA that writeTestPKI left in dir (ca.pem and ca-key.pem), to issue further certificates.
base::Result<CertificateAuthority> loadCertificateAuthority(const std::string& dir);

// A new key and a certificate for it, signed by the authority.
base::Result<IssuedCertificate> issueCertificate(const CertificateAuthority& authority,
                                                 const CertificateRequest& request);

// Creates outDir (0755) and writes a fresh test PKI into it:
//   ca.pem, ca-key.pem                   self-signed "Tamlo Test CA"
//   agent-cert.pem, agent-key.pem        common name and DNS name agentName, server use
//   client-cert.pem, client-key.pem      "tamlo-connect test client", client use
// Certificates are written 0644, keys 0600, each file replaced atomically.
base::Status writeTestPKI(const std::string& outDir, const std::string& agentName = "agent.local");

}  // namespace testpki
