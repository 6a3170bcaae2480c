#include "tests/support/test_pki.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"

namespace testpki {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

struct CertificateDeinit {
  void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};
using Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeinit>;

Certificate parse(const std::string& pem) {
  gnutls_x509_crt_t raw = nullptr;
  gnutls_x509_crt_init(&raw);
  Certificate certificate(raw);
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                            static_cast<unsigned>(pem.size())};
  if (gnutls_x509_crt_import(raw, &data, GNUTLS_X509_FMT_PEM) < 0) return nullptr;
  return certificate;
}

std::string read(const std::string& path) {
  auto text = base::readFile(path);
  EXPECT_TRUE(text.has_value()) << path << ": " << text.error().message();
  return text.value_or("");
}

// The verification status of certificatePem against the one root caPem (0 means trusted).
unsigned verify(const std::string& certificatePem, const std::string& caPem) {
  const Certificate certificate = parse(certificatePem);
  const Certificate ca = parse(caPem);
  if (!certificate || !ca) {
    ADD_FAILURE() << "unparsable certificate";
    return GNUTLS_CERT_INVALID;
  }
  gnutls_x509_crt_t chain[] = {certificate.get()};
  gnutls_x509_crt_t roots[] = {ca.get()};
  unsigned status = 0;
  EXPECT_EQ(gnutls_x509_crt_list_verify(chain, 1, roots, 1, nullptr, 0, 0, &status), 0);
  return status;
}

std::string commonName(gnutls_x509_crt_t certificate) {
  char name[256];
  std::size_t size = sizeof name;
  if (gnutls_x509_crt_get_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &size) < 0) return "";
  return std::string(name, size);
}

std::set<std::string> purposes(gnutls_x509_crt_t certificate) {
  std::set<std::string> found;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    std::size_t size = sizeof oid;
    if (gnutls_x509_crt_get_key_purpose_oid(certificate, i, oid, &size, nullptr) < 0) break;
    found.emplace(oid);
  }
  return found;
}

// The DNS names among the subject alternative names.
std::vector<std::string> dnsNames(gnutls_x509_crt_t certificate) {
  std::vector<std::string> names;
  for (unsigned i = 0;; ++i) {
    char name[256];
    std::size_t size = sizeof name;
    const int type = gnutls_x509_crt_get_subject_alt_name(certificate, i, name, &size, nullptr);
    if (type < 0) break;
    if (type == GNUTLS_SAN_DNSNAME) names.emplace_back(name, size);
  }
  return names;
}

bool matchesHostname(const std::string& certificatePem, const std::string& hostname) {
  const Certificate certificate = parse(certificatePem);
  return certificate && gnutls_x509_crt_check_hostname(certificate.get(), hostname.c_str()) != 0;
}

// Whether GnuTLS accepts the pair as a credential, which it refuses when the key is not the
// certificate's.
bool keyMatches(const std::string& certificatePem, const std::string& keyPem) {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_certificate_allocate_credentials(&credentials);
  const gnutls_datum_t certificate{reinterpret_cast<unsigned char*>(const_cast<char*>(certificatePem.data())),
                                   static_cast<unsigned>(certificatePem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                           static_cast<unsigned>(keyPem.size())};
  const int rc = gnutls_certificate_set_x509_key_mem2(credentials, &certificate, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_certificate_free_credentials(credentials);
  return rc >= 0;
}

class WrittenTestPki : public ::testing::Test {
 protected:
  void SetUp() override {
    auto written = writeTestPKI(dir());
    ASSERT_TRUE(written.has_value()) << written.error().message();
  }
  std::string dir() const { return temp_.path() + "/pki"; }
  std::string file(const std::string& name) const { return read(dir() + "/" + name); }

 private:
  testsupport::TempDir temp_;
};

TEST_F(WrittenTestPki, WritesEveryFileWithItsModeAndPemLabel) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* pemLabel;
  };
  const Case cases[] = {
      {"ca.pem", 0644, "-----BEGIN CERTIFICATE-----"},
      {"ca-key.pem", 0600, "-----BEGIN PRIVATE KEY-----"},
      {"agent-cert.pem", 0644, "-----BEGIN CERTIFICATE-----"},
      {"agent-key.pem", 0600, "-----BEGIN PRIVATE KEY-----"},
      {"client-cert.pem", 0644, "-----BEGIN CERTIFICATE-----"},
      {"client-key.pem", 0600, "-----BEGIN PRIVATE KEY-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir() + "/" + c.name;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    // Unencrypted PKCS#8 keys and plain certificates, one PEM block each.
    EXPECT_TRUE(read(path).starts_with(c.pemLabel));
  }
}

TEST_F(WrittenTestPki, CertificatesCarryTheirNamesRolesAndAlgorithms) {
  struct Case {
    const char* file;
    const char* commonName;
    int isCA;
    unsigned keyUsage;
    std::set<std::string> purposes;
  };
  const Case cases[] = {
      {"ca.pem", "Tamlo Test CA", 1, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN, {}},
      {"agent-cert.pem", "agent.local", 0, GNUTLS_KEY_DIGITAL_SIGNATURE,
       {GNUTLS_KP_TLS_WWW_SERVER, GNUTLS_KP_TLS_WWW_CLIENT}},
      {"client-cert.pem", "tamlo-connect test client", 0, GNUTLS_KEY_DIGITAL_SIGNATURE, {GNUTLS_KP_TLS_WWW_CLIENT}},
  };
  const auto now = system_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Certificate certificate = parse(file(c.file));
    ASSERT_TRUE(certificate);
    gnutls_x509_crt_t crt = certificate.get();
    EXPECT_EQ(commonName(crt), c.commonName);
    unsigned critical = 0;
    EXPECT_EQ(gnutls_x509_crt_get_basic_constraints(crt, &critical, nullptr, nullptr), c.isCA);
    unsigned keyUsage = 0;
    ASSERT_GE(gnutls_x509_crt_get_key_usage(crt, &keyUsage, &critical), 0);
    EXPECT_EQ(keyUsage, c.keyUsage);
    EXPECT_EQ(purposes(crt), c.purposes);

    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
    EXPECT_EQ(bits, 256u);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);

    const auto notBefore = system_clock::from_time_t(gnutls_x509_crt_get_activation_time(crt));
    const auto notAfter = system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(crt));
    EXPECT_LE(notBefore, now - 59min);
    EXPECT_GE(notBefore, now - 61min);
    EXPECT_GE(notAfter, now + std::chrono::years(10) - 24h);
    EXPECT_LE(notAfter, now + std::chrono::years(10) + 24h);
  }
}

TEST_F(WrittenTestPki, AgentAndClientCertificatesVerifyAgainstTheCA) {
  const std::string ca = file("ca.pem");
  EXPECT_EQ(verify(file("agent-cert.pem"), ca), 0u);
  EXPECT_EQ(verify(file("client-cert.pem"), ca), 0u);
}

TEST_F(WrittenTestPki, KeysBelongToTheirCertificates) {
  EXPECT_TRUE(keyMatches(file("ca.pem"), file("ca-key.pem")));
  EXPECT_TRUE(keyMatches(file("agent-cert.pem"), file("agent-key.pem")));
  EXPECT_TRUE(keyMatches(file("client-cert.pem"), file("client-key.pem")));
  // The check itself tells pairs apart.
  EXPECT_FALSE(keyMatches(file("agent-cert.pem"), file("client-key.pem")));
}

TEST_F(WrittenTestPki, AgentCertificateNamesOnlyTheAgent) {
  const std::string agent = file("agent-cert.pem");
  EXPECT_TRUE(matchesHostname(agent, "agent.local"));
  EXPECT_FALSE(matchesHostname(agent, "other.local"));
  EXPECT_FALSE(matchesHostname(file("client-cert.pem"), "agent.local"));
  // By its DNS name, not only by the common name that older checks fall back to.
  EXPECT_EQ(dnsNames(parse(agent).get()), std::vector<std::string>{"agent.local"});
}

TEST_F(WrittenTestPki, CertificateFromAnotherCADoesNotVerify) {
  auto other = createCertificateAuthority("Tamlo Test CA");  // same name, different key
  ASSERT_TRUE(other.has_value()) << other.error().message();
  auto stranger = issueCertificate(*other, {.commonName = "agent.local", .dnsNames = {"agent.local"}});
  ASSERT_TRUE(stranger.has_value()) << stranger.error().message();

  EXPECT_EQ(verify(stranger->certificatePem, other->certificatePem), 0u);
  EXPECT_NE(verify(stranger->certificatePem, file("ca.pem")) & GNUTLS_CERT_INVALID, 0u);
}

TEST_F(WrittenTestPki, FurtherCertificatesFromTheWrittenCA) {
  auto ca = loadCertificateAuthority(dir());
  ASSERT_TRUE(ca.has_value()) << ca.error().message();

  // A common name that differs from the DNS name the certificate is valid for.
  auto misnamed = issueCertificate(*ca, {.commonName = "impostor.local", .dnsNames = {"agent.local"}});
  ASSERT_TRUE(misnamed.has_value()) << misnamed.error().message();
  EXPECT_EQ(verify(misnamed->certificatePem, file("ca.pem")), 0u);
  EXPECT_TRUE(matchesHostname(misnamed->certificatePem, "agent.local"));
  EXPECT_EQ(commonName(parse(misnamed->certificatePem).get()), "impostor.local");
  EXPECT_TRUE(keyMatches(misnamed->certificatePem, misnamed->keyPem));

  const auto now = system_clock::now();
  auto expired = issueCertificate(*ca, {.commonName = "agent.local",
                                        .dnsNames = {"agent.local"},
                                        .validity = Validity{now - 48h, now - 24h}});
  ASSERT_TRUE(expired.has_value()) << expired.error().message();
  EXPECT_EQ(verify(expired->certificatePem, file("ca.pem")), GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED);
}

TEST_F(WrittenTestPki, RewritingReplacesTheWholeSet) {
  const std::string firstCA = file("ca.pem");
  ASSERT_TRUE(writeTestPKI(dir(), "storage-7.example").has_value());
  const std::string agent = file("agent-cert.pem");
  EXPECT_NE(file("ca.pem"), firstCA);
  EXPECT_EQ(verify(agent, file("ca.pem")), 0u);
  EXPECT_EQ(verify(file("client-cert.pem"), file("ca.pem")), 0u);
  EXPECT_TRUE(matchesHostname(agent, "storage-7.example"));
  EXPECT_EQ(commonName(parse(agent).get()), "storage-7.example");
  EXPECT_EQ(dnsNames(parse(agent).get()), std::vector<std::string>{"storage-7.example"});
}

TEST(TestPkiErrors, FolderThatCannotBeMadeOrEmptyAgentName) {
  testsupport::TempDir temp;
  ASSERT_TRUE(base::writeFileAtomic(temp.path() + "/file", "x", 0644).has_value());
  EXPECT_FALSE(writeTestPKI(temp.path() + "/file/pki").has_value());
  EXPECT_FALSE(writeTestPKI(temp.path() + "/pki", "").has_value());
}

TEST(StorageAgentCommand, PkiCommandAndItsErrors) {
  testsupport::TempDir temp;
  const std::string out = temp.path() + "/out";
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    const char* errorStart;  // standard error begins with this
  };
  const Case cases[] = {
      {{}, 2, "tamlo-storage-agent: no command given\nusage:"},
      {{"serve-all"}, 2, "tamlo-storage-agent: unknown command serve-all\nusage:"},
      {{"pki"}, 2, "tamlo-storage-agent: pki: --out DIR is required\nusage:"},
      {{"pki", "--out"}, 2, "tamlo-storage-agent: pki: flag --out needs a value\nusage:"},
      {{"pki", "--out", out, "--colour", "red"}, 2, "tamlo-storage-agent: pki: unknown flag --colour\nusage:"},
      {{"pki", "--out", out, "extra"}, 2, "tamlo-storage-agent: pki: unexpected argument extra\nusage:"},
      {{"pki", "--out", out, "--out", out}, 2, "tamlo-storage-agent: pki: flag --out given twice\nusage:"},
      {{"pki", "--out", "/proc/no/such/place"}, 1, "tamlo-storage-agent: write test PKI: mkdir"},
      {{"pki", "--out=" + out, "--agent-name", "storage-3.example"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front() + " ...");
    testsupport::ChildProcess process(testsupport::binDir() + "/tamlo-storage-agent", c.arguments);
    EXPECT_EQ(process.wait(30s), c.exitStatus);
    const std::string errors = process.errors();
    EXPECT_TRUE(errors.starts_with(c.errorStart)) << errors;
    if (c.exitStatus == 1) {
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
    }
  }
  EXPECT_TRUE(matchesHostname(read(out + "/agent-cert.pem"), "storage-3.example"));
  EXPECT_EQ(verify(read(out + "/agent-cert.pem"), read(out + "/ca.pem")), 0u);
}

}  // namespace
}  // namespace testpki
