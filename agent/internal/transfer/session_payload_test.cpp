/*
 * Follows the portal's JSON from text to usable credentials: decode gives a directTransferAccess,
 * hasCredentials tells whether the needed fields are filled, credentials() converts it, and
 * validate judges the expiry against a time passed in. The first and last tests share kPayload,
 * whereas the expiry test builds a smaller text for each case. Its reference time is fixed, so the
 * outcome does not depend on the day the test runs.
 */
#include "agent/internal/transfer/session_payload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace transfer {
namespace {

// A payload as a portal sends it, every field with a value of its own.
constexpr std::string_view kPayload = R"({"transferId":"t-1","operation":"upload","path":"docs/a.bin",)"
                                      R"("folderScoped":true,"folderFiles":3,"folderTotalBytes":9000,"token":"tok",)"
                                      R"("chunkSizeBytes":65536,"expiresAt":"2099-01-02T03:04:05Z","agentId":"agent-7",)"
                                      R"("agentDataPlaneAddress":"10.0.0.1:7443","agentTlsName":"storage.example",)"
                                      R"("certificatePem":"CERT","privateKeyPem":"KEY","agentCaCertificatePem":"CA",)"
                                      R"("sourceAgentId":"source-1","batchId":"b-1","batchLabel":"Holiday",)"
                                      R"("batchTotal":2,"folderRoot":"docs"})";

TEST(SessionPayload, WireTextReadsIntoCredentialsAndWritesBackUnchanged) {
  auto access = base::json::decode<directTransferAccess>(kPayload);
  ASSERT_TRUE(access.has_value()) << access.error().message();
  EXPECT_TRUE(access->hasCredentials());

  const ConnectCredentials creds = access->credentials();
  EXPECT_EQ(creds.TransferID, "t-1");
  EXPECT_EQ(creds.Operation, "upload");
  EXPECT_EQ(creds.Path, "docs/a.bin");
  EXPECT_TRUE(creds.FolderScoped);
  EXPECT_EQ(creds.Token, "tok");
  EXPECT_EQ(creds.ChunkSizeBytes, 65536);
  EXPECT_EQ(creds.TokenExpiresAt, base::parseRFC3339("2099-01-02T03:04:05Z").value());
  EXPECT_EQ(creds.AgentID, "agent-7");
  EXPECT_EQ(creds.AgentDataPlaneAddress, "10.0.0.1:7443");
  EXPECT_EQ(creds.AgentTLSName, "storage.example");
  EXPECT_EQ(creds.CertificatePEM, "CERT");
  EXPECT_EQ(creds.PrivateKeyPEM, "KEY");
  EXPECT_EQ(creds.AgentCACertificatePEM, "CA");
  EXPECT_EQ(creds.SourceAgentID, "source-1");

  // The storage agent writes the payload with the same definition: same names, same order.
  auto text = base::json::encode(*access);
  ASSERT_TRUE(text.has_value());
  // The folder totals and the batch members have no expectation of their own above; this
  // comparison is what covers them. It is byte for byte, so kPayload has to keep encode's member
  // order and have no spaces between members.
  EXPECT_EQ(*text, kPayload);
}

// A payload without an expiry still decodes; it is validate that refuses it. Around the fixed time
// of 2030-01-01T00:00:00Z, an expiry one second earlier is refused and one second later is
// accepted.
TEST(SessionPayload, MissingOrZeroExpiryMeansExpiredCredentials) {
  const base::Time now = base::parseRFC3339("2030-01-01T00:00:00Z").value();
  const struct {
    std::string expiresAt;  // the member as it appears in the JSON, or nothing
    bool valid;
  } cases[] = {
      {"", false},
      {R"(,"expiresAt":null)", false},
      {R"(,"expiresAt":"0001-01-01T00:00:00Z")", false},
      {R"(,"expiresAt":"2029-12-31T23:59:59Z")", false},
      {R"(,"expiresAt":"2030-01-01T00:00:01Z")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresAt);
    // Every other credential is filled in, so the expiry is the only possible reason for a
    // refusal. The fragment goes last and brings its own leading comma, which keeps the JSON well
    // formed when the fragment is empty.
    const std::string json = R"({"transferId":"t","operation":"download","path":"a","token":"tok","agentId":"a",)"
                             R"("agentDataPlaneAddress":"h:1","agentTlsName":"n","certificatePem":"C",)"
                             R"("privateKeyPem":"K","agentCaCertificatePem":"R")" +
                             c.expiresAt + "}";
    auto access = base::json::decode<directTransferAccess>(json);
    ASSERT_TRUE(access.has_value()) << access.error().message();
    auto valid = access->credentials().validate(now);
    EXPECT_EQ(valid.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(valid.error().message(), "connect credentials have expired");
    }
  }
}

TEST(SessionPayload, EachMissingCredentialFieldIsNoticed) {
  auto complete = base::json::decode<directTransferAccess>(kPayload);
  ASSERT_TRUE(complete.has_value());
  // Pointers to members let one loop blank one field at a time. The index printed on failure is
  // the position in this list: "field 3" means agentTlsName.
  const std::vector<std::string directTransferAccess::*> required = {
      &directTransferAccess::token,          &directTransferAccess::agentId,
      &directTransferAccess::agentDataPlaneAddress, &directTransferAccess::agentTlsName,
      &directTransferAccess::certificatePem, &directTransferAccess::privateKeyPem,
      &directTransferAccess::agentCaCertificatePem};
  for (std::size_t i = 0; i < required.size(); ++i) {
    // A fresh copy each round, so that exactly one field is blank; reusing one object would let
    // the first blank field hide a later one that goes unnoticed.
    directTransferAccess access = *complete;
    access.*required[i] = "";
    EXPECT_FALSE(access.hasCredentials()) << "field " << i;
  }
}

}  // namespace
}  // namespace transfer
