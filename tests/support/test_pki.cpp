#include "tests/support/test_pki.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <memory>
#include <string_view>
#include <type_traits>

#include "agent/internal/base/files.h"

namespace testpki {

namespace {

using std::chrono::system_clock;

constexpr auto kBackdate = std::chrono::hours(1);  // tolerates clocks that run a little behind
constexpr auto kLifetime = std::chrono::floor<std::chrono::days>(std::chrono::years(10));
constexpr unsigned kSerialBytes = 16;
constexpr mode_t kCertificateMode = 0644;
constexpr mode_t kKeyMode = 0600;

template <class Handle, void (*Free)(Handle)>
struct Deinit {
  void operator()(Handle handle) const { Free(handle); }
};
template <class Handle, void (*Free)(Handle)>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Deinit<Handle, Free>>;

using X509Certificate = Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using X509Key = Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using SigningKey = Owned<gnutls_privkey_t, gnutls_privkey_deinit>;

base::Error tlsError(std::string_view what, int code) {
  return base::Error(std::string(what) + ": " + gnutls_strerror(code));
}

// Runs a sequence of GnuTLS calls and keeps the first failure, so that building a certificate
// reads as a list of steps instead of a ladder of checks. Setters on a valid handle are harmless
// to call after an earlier one failed.
class Steps {
 public:
  void operator()(std::string_view what, int code) {
    if (code < 0 && ok()) {
      failed_ = what;
      code_ = code;
    }
  }
  bool ok() const { return code_ >= 0; }
  base::Status status() const {
    if (ok()) return {};
    return base::fail(tlsError(failed_, code_));
  }

 private:
  std::string_view failed_;
  int code_ = 0;
};

gnutls_datum_t datumOf(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// Copies out data that GnuTLS allocated and frees it.
std::string takeDatum(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  datum = {};
  return text;
}

base::Result<X509Key> generateKey() {
  gnutls_x509_privkey_t raw = nullptr;
  if (const int rc = gnutls_x509_privkey_init(&raw); rc < 0) return base::fail(tlsError("create key", rc));
  X509Key key(raw);
  const unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  if (const int rc = gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA, bits, 0); rc < 0) {
    return base::fail(tlsError("generate ECDSA P-256 key", rc));
  }
  return key;
}

base::Result<std::string> exportKey(gnutls_x509_privkey_t key) {
  gnutls_datum_t pem{};
  if (const int rc = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pem);
      rc < 0) {
    return base::fail(tlsError("export key", rc));
  }
  return takeDatum(pem);
}

base::Result<std::string> exportCertificate(gnutls_x509_crt_t certificate) {
  gnutls_datum_t pem{};
  if (const int rc = gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &pem); rc < 0) {
    return base::fail(tlsError("export certificate", rc));
  }
  return takeDatum(pem);
}

base::Result<X509Certificate> importCertificate(std::string_view pem) {
  gnutls_x509_crt_t raw = nullptr;
  if (const int rc = gnutls_x509_crt_init(&raw); rc < 0) return base::fail(tlsError("create certificate", rc));
  X509Certificate certificate(raw);
  const gnutls_datum_t data = datumOf(pem);
  if (const int rc = gnutls_x509_crt_import(raw, &data, GNUTLS_X509_FMT_PEM); rc < 0) {
    return base::fail(tlsError("parse CA certificate", rc));
  }
  return certificate;
}

base::Result<SigningKey> importSigningKey(std::string_view pem) {
  gnutls_privkey_t raw = nullptr;
  if (const int rc = gnutls_privkey_init(&raw); rc < 0) return base::fail(tlsError("create key", rc));
  SigningKey key(raw);
  const gnutls_datum_t data = datumOf(pem);
  if (const int rc = gnutls_privkey_import_x509_raw(raw, &data, GNUTLS_X509_FMT_PEM, nullptr, 0); rc < 0) {
    return base::fail(tlsError("parse CA key", rc));
  }
  return key;
}

// A signing handle over a key this module still owns.
base::Result<SigningKey> signingKeyOf(gnutls_x509_privkey_t x509Key) {
  gnutls_privkey_t raw = nullptr;
  if (const int rc = gnutls_privkey_init(&raw); rc < 0) return base::fail(tlsError("create key", rc));
  SigningKey key(raw);
  if (const int rc = gnutls_privkey_import_x509(raw, x509Key, 0); rc < 0) {
    return base::fail(tlsError("use key for signing", rc));
  }
  return key;
}

// The identifier that links a certificate to its issuer: the subject key identifier when the
// certificate carries one, else the SHA-1 hash of its public key (the value such identifiers hold).
base::Result<std::string> keyIdentifierOf(gnutls_x509_crt_t certificate) {
  std::array<unsigned char, 64> id{};
  std::size_t size = id.size();
  unsigned critical = 0;
  if (gnutls_x509_crt_get_subject_key_id(certificate, id.data(), &size, &critical) < 0) {
    size = id.size();
    if (const int rc = gnutls_x509_crt_get_key_id(certificate, GNUTLS_KEYID_USE_SHA1, id.data(), &size); rc < 0) {
      return base::fail(tlsError("compute key identifier", rc));
    }
  }
  return std::string(reinterpret_cast<const char*>(id.data()), size);
}

// A random positive serial number without a leading zero byte.
std::array<unsigned char, kSerialBytes> randomSerial() {
  std::array<unsigned char, kSerialBytes> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);
  return serial;
}

Validity standardValidity() {
  const auto now = system_clock::now();
  return {now - kBackdate, now + kLifetime};
}

// An unsigned certificate for key: serial, validity, subject common name and key identifier.
base::Result<X509Certificate> newCertificate(gnutls_x509_privkey_t key, std::string_view commonName,
                                             const Validity& validity) {
  if (commonName.empty()) return base::fail("certificate needs a common name");
  gnutls_x509_crt_t raw = nullptr;
  if (const int rc = gnutls_x509_crt_init(&raw); rc < 0) return base::fail(tlsError("create certificate", rc));
  X509Certificate certificate(raw);
  const auto serial = randomSerial();
  Steps steps;
  steps("set version", gnutls_x509_crt_set_version(raw, 3));
  steps("set serial", gnutls_x509_crt_set_serial(raw, serial.data(), serial.size()));
  steps("set start of validity", gnutls_x509_crt_set_activation_time(raw, system_clock::to_time_t(validity.notBefore)));
  steps("set end of validity", gnutls_x509_crt_set_expiration_time(raw, system_clock::to_time_t(validity.notAfter)));
  steps("set public key", gnutls_x509_crt_set_key(raw, key));
  steps("set common name", gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                                         static_cast<unsigned>(commonName.size())));
  if (auto status = steps.status(); !status) return base::fail(status.error());

  auto keyId = keyIdentifierOf(raw);
  if (!keyId) return base::fail(keyId.error());
  if (const int rc = gnutls_x509_crt_set_subject_key_id(raw, keyId->data(), keyId->size()); rc < 0) {
    return base::fail(tlsError("set subject key identifier", rc));
  }
  return certificate;
}

base::Status setLeafRole(gnutls_x509_crt_t certificate, const CertificateRequest& request) {
  Steps steps;
  steps("set basic constraints", gnutls_x509_crt_set_basic_constraints(certificate, 0, -1));
  steps("set key usage", gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_DIGITAL_SIGNATURE));
  if (request.role == CertificateRole::Server) {
    steps("set server use", gnutls_x509_crt_set_key_purpose_oid(certificate, GNUTLS_KP_TLS_WWW_SERVER, 0));
  }
  steps("set client use", gnutls_x509_crt_set_key_purpose_oid(certificate, GNUTLS_KP_TLS_WWW_CLIENT, 0));
  for (const auto& name : request.dnsNames) {
    steps("set DNS name", gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, name.data(),
                                                               static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND));
  }
  return steps.status();
}

base::Status sign(gnutls_x509_crt_t certificate, gnutls_x509_crt_t issuer, gnutls_privkey_t issuerKey) {
  if (const int rc = gnutls_x509_crt_privkey_sign(certificate, issuer, issuerKey, GNUTLS_DIG_SHA256, 0); rc < 0) {
    return base::fail(tlsError("sign certificate", rc));
  }
  return {};
}

base::Result<IssuedCertificate> exportPair(gnutls_x509_crt_t certificate, gnutls_x509_privkey_t key) {
  auto certificatePem = exportCertificate(certificate);
  if (!certificatePem) return base::fail(certificatePem.error());
  auto keyPem = exportKey(key);
  if (!keyPem) return base::fail(keyPem.error());
  return IssuedCertificate{std::move(*certificatePem), std::move(*keyPem)};
}

base::Status writePair(const std::string& dir, const IssuedCertificate& pair, const std::string& certificateFile,
                       const std::string& keyFile) {
  if (auto written = base::writeFileAtomic(dir + "/" + certificateFile, pair.certificatePem, kCertificateMode);
      !written) {
    return written;
  }
  return base::writeFileAtomic(dir + "/" + keyFile, pair.keyPem, kKeyMode);
}

}  // namespace

base::Result<CertificateAuthority> createCertificateAuthority(const std::string& commonName) {
  auto key = generateKey();
  if (!key) return base::fail(key.error());
  auto certificate = newCertificate(key->get(), commonName, standardValidity());
  if (!certificate) return base::fail(certificate.error());
  gnutls_x509_crt_t raw = certificate->get();
  Steps steps;
  steps("set basic constraints", gnutls_x509_crt_set_basic_constraints(raw, 1, -1));
  steps("set key usage", gnutls_x509_crt_set_key_usage(raw, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN));
  if (auto status = steps.status(); !status) return base::fail(status.error());
  auto signer = signingKeyOf(key->get());
  if (!signer) return base::fail(signer.error());
  if (auto signed_ = sign(raw, raw, signer->get()); !signed_) return base::fail(signed_.error());
  return exportPair(raw, key->get());
}

base::Result<CertificateAuthority> loadCertificateAuthority(const std::string& dir) {
  auto certificatePem = base::readFile(dir + "/ca.pem");
  if (!certificatePem) return base::failWrap("read CA certificate", certificatePem.error());
  auto keyPem = base::readFile(dir + "/ca-key.pem");
  if (!keyPem) return base::failWrap("read CA key", keyPem.error());
  return CertificateAuthority{std::move(*certificatePem), std::move(*keyPem)};
}

base::Result<IssuedCertificate> issueCertificate(const CertificateAuthority& authority,
                                                 const CertificateRequest& request) {
  auto issuer = importCertificate(authority.certificatePem);
  if (!issuer) return base::fail(issuer.error());
  auto issuerKey = importSigningKey(authority.keyPem);
  if (!issuerKey) return base::fail(issuerKey.error());
  auto issuerKeyId = keyIdentifierOf(issuer->get());
  if (!issuerKeyId) return base::fail(issuerKeyId.error());

  auto key = generateKey();
  if (!key) return base::fail(key.error());
  auto certificate = newCertificate(key->get(), request.commonName, request.validity.value_or(standardValidity()));
  if (!certificate) return base::fail(certificate.error());
  gnutls_x509_crt_t raw = certificate->get();
  if (auto role = setLeafRole(raw, request); !role) return base::fail(role.error());
  if (const int rc = gnutls_x509_crt_set_authority_key_id(raw, issuerKeyId->data(), issuerKeyId->size()); rc < 0) {
    return base::fail(tlsError("set authority key identifier", rc));
  }
  if (auto signed_ = sign(raw, issuer->get(), issuerKey->get()); !signed_) return base::fail(signed_.error());
  return exportPair(raw, key->get());
}

base::Status writeTestPKI(const std::string& outDir, const std::string& agentName) {
  if (agentName.empty()) return base::fail("agent name is empty");
  if (auto made = base::makeDirectories(outDir, 0755); !made) return made;

  auto authority = createCertificateAuthority("Tamlo Test CA");
  if (!authority) return base::failWrap("create test CA", authority.error());
  auto agent = issueCertificate(*authority, {.commonName = agentName,
                                             .dnsNames = {agentName},
                                             .role = CertificateRole::Server});
  if (!agent) return base::failWrap("issue agent certificate", agent.error());
  auto client = issueCertificate(*authority, {.commonName = "tamlo-connect test client",
                                              .role = CertificateRole::Client});
  if (!client) return base::failWrap("issue client certificate", client.error());

  if (auto written = writePair(outDir, *authority, "ca.pem", "ca-key.pem"); !written) return written;
  if (auto written = writePair(outDir, *agent, "agent-cert.pem", "agent-key.pem"); !written) return written;
  return writePair(outDir, *client, "client-cert.pem", "client-key.pem");
}

}  // namespace testpki
