// The serve, assign and manifest commands, run as the built program.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/transfer/manifest.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/assignments.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/session_payload.h"
#include "tools/storage-agent/stored_list.h"
#include "tools/storage-agent/test_client.h"

namespace storageagent {
namespace {

using namespace std::chrono_literals;

// The tests start this program as a child process, so it must have been built into binDir before
// they run.
std::string program() { return testsupport::binDir() + "/tamlo-storage-agent"; }

// What one finished run left behind. Standard output and standard error are kept apart because the
// tests expect results on the first and refusals on the second.
struct Finished {
  int exitStatus = -1;
  std::string output;
  std::string errors;
};

// Runs the program to its end, waiting at most 30 seconds. It suits the commands that finish by
// themselves; serve keeps running once it listens, so its test handles the child process directly.
Finished run(const std::vector<std::string>& arguments) {
  testsupport::ChildProcess process(program(), arguments);
  Finished result;
  // Without an exit status from wait the result is -1, which no test expects, so a hanging command
  // shows up as a failed status check.
  result.exitStatus = process.wait(30s).value_or(-1);
  result.output = process.output();
  result.errors = process.errors();
  return result;
}

// An unreadable file yields a marker text with its path instead of an error, so a comparison fails
// with a message that names the file.
std::string read(const std::string& path) { return base::readFile(path).value_or("<unreadable " + path + ">"); }

// Gives each test its own temporary folder with a freshly written PKI, so assignments and files
// from one test cannot show up in another.
class CommandTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs without its
  // certificates. The host name given here is the one the assign test expects back as
  // agentTlsName.
  void SetUp() override { ASSERT_TRUE(testpki::writeTestPKI(pkiDir(), "storage-9.example").has_value()); }
  std::string pkiDir() const { return temp_.path() + "/pki"; }
  // SetUp does not create this folder. Tests that put files in it make it first, while the assign
  // test leaves that to the command.
  std::string dataDir() const { return temp_.path() + "/data"; }

  testsupport::TempDir temp_;
};

// Passes assign nearly every option at once, then checks both results of the command: the payload
// printed for the client and the assignment left on disk for the agent.
TEST_F(CommandTest, AssignPrintsTheSessionPayloadAndRecordsTheAssignment) {
  // Taken before the program starts, to serve as the lower bound for the expiry it works out from
  // its own clock.
  const auto before = std::chrono::system_clock::now();
  const Finished assigned = run({"assign",
                                 "--data",
                                 dataDir(),
                                 "--pki",
                                 pkiDir(),
                                 "--address",
                                 "127.0.0.1:7443",
                                 "--transfer-id",
                                 "t 1/x",
                                 "--operation",
                                 "upload",
                                 "--path",
                                 " Photos\\2024 ",
                                 "--token",
                                 "tok-1",
                                 "--expires-in",
                                 "600",
                                 "--chunk-size",
                                 "65536",
                                 "--folder",
                                 "--folder-files",
                                 "3",
                                 "--folder-total-bytes",
                                 "9000",
                                 "--batch-id",
                                 "b-1",
                                 "--batch-label",
                                 "Holiday",
                                 "--batch-total",
                                 "2",
                                 "--folder-root",
                                 "Photos"});
  ASSERT_EQ(assigned.exitStatus, 0) << assigned.errors;
  ASSERT_TRUE(assigned.output.ends_with("\n"));

  auto document = base::json::parse(assigned.output);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  std::set<std::string> keys;
  for (const auto& [key, value] : document->as_object()) keys.emplace(key);
  // Compares the whole set of keys, so a field that is added, dropped or renamed fails here even
  // if decoding would let it pass. sourceAgentId is expected although no option sets it.
  EXPECT_EQ(keys, (std::set<std::string>{"transferId",
                                         "operation",
                                         "path",
                                         "folderScoped",
                                         "folderFiles",
                                         "folderTotalBytes",
                                         "token",
                                         "chunkSizeBytes",
                                         "expiresAt",
                                         "agentId",
                                         "agentDataPlaneAddress",
                                         "agentTlsName",
                                         "certificatePem",
                                         "privateKeyPem",
                                         "agentCaCertificatePem",
                                         "sourceAgentId",
                                         "batchId",
                                         "batchLabel",
                                         "batchTotal",
                                         "folderRoot"}));

  auto payload = base::json::decode<transfer::directTransferAccess>(assigned.output);
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  EXPECT_EQ(payload->transferId, "t 1/x");
  EXPECT_EQ(payload->operation, "upload");
  // The payload repeats the path as it was typed, with its outer spaces and backslash. The
  // recorded assignment, checked further down, holds the normalized form.
  EXPECT_EQ(payload->path, " Photos\\2024 ");
  EXPECT_TRUE(payload->folderScoped);
  EXPECT_EQ(payload->folderFiles, 3);
  EXPECT_EQ(payload->folderTotalBytes, 9000);
  EXPECT_EQ(payload->token, "tok-1");
  EXPECT_EQ(payload->chunkSizeBytes, 65536);
  ASSERT_TRUE(payload->expiresAt.has_value());
  // The command reads its clock somewhere between the two readings taken here, so its expiry must
  // lie between them once 600 seconds are added to both. An expiry cut down to whole seconds could
  // fall below the lower bound.
  EXPECT_GE(*payload->expiresAt, before + 600s);
  EXPECT_LE(*payload->expiresAt, std::chrono::system_clock::now() + 600s);
  EXPECT_EQ(payload->agentDataPlaneAddress, "127.0.0.1:7443");
  EXPECT_EQ(payload->agentTlsName, "storage-9.example");
  EXPECT_FALSE(payload->agentId.empty());
  // The payload carries the contents of the PEM files, not their paths, so the client needs no
  // access to the PKI folder.
  EXPECT_EQ(payload->certificatePem, read(pkiDir() + "/client-cert.pem"));
  EXPECT_EQ(payload->privateKeyPem, read(pkiDir() + "/client-key.pem"));
  EXPECT_EQ(payload->agentCaCertificatePem, read(pkiDir() + "/ca.pem"));
  EXPECT_EQ(payload->batchId, "b-1");
  EXPECT_EQ(payload->batchLabel, "Holiday");
  EXPECT_EQ(payload->batchTotal, 2);
  EXPECT_EQ(payload->folderRoot, "Photos");

  // Reads the assignment back through the class the agent uses. The id has a space and a slash, so
  // this also shows that such an id can be stored and found again.
  auto recorded = AssignmentStore(DataFolder(dataDir()).assignmentsDir()).find("t 1/x");
  // The outer check is for a failed read, the inner one for an assignment that was never recorded.
  ASSERT_TRUE(recorded.has_value() && recorded->has_value());
  EXPECT_EQ((*recorded)->path, "Photos/2024");
  EXPECT_EQ((*recorded)->token, "tok-1");
  EXPECT_EQ((*recorded)->expiresAt, *payload->expiresAt);
  EXPECT_TRUE((*recorded)->folderScoped);

  // Without a token, each assignment gets a fresh random one.
  const std::vector<std::string> plain = {"assign",    "--data", dataDir(),       "--pki", pkiDir(),
                                          "--address", "h:1",    "--transfer-id", "t2",    "--operation",
                                          "download",  "--path", "a.bin"};
  // The same arguments run twice, so the second run replaces the assignment of t2. Exit statuses
  // are not looked at here, but a failed run prints no payload and the decoding check below
  // catches it.
  auto first = base::json::decode<transfer::directTransferAccess>(run(plain).output);
  auto second = base::json::decode<transfer::directTransferAccess>(run(plain).output);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_GE(first->token.size(), 32u);
  EXPECT_NE(first->token, second->token);
  // Leaving out --chunk-size is how 0 gets into an assignment; giving 0 on the command line is
  // refused.
  EXPECT_EQ(first->chunkSizeBytes, 0);
}

// Uses the library call as the reference, so the test pins how the command passes its arguments
// and prints the result rather than the manifest's contents.
TEST_F(CommandTest, ManifestPrintsWhatBuildManifestBuilds) {
  const std::string file = temp_.path() + "/file.bin";
  ASSERT_TRUE(base::writeFileAtomic(file, testclient::pattern(5000, 2), 0644).has_value());
  // The first round passes no flags and so covers the default chunk size. In the second, 5000
  // bytes split at 2048 give chunks of 2048, 2048 and 904.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, {"--chunk-size", "2048"}}) {
    std::vector<std::string> arguments = {"manifest", file};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    const Finished printed = run(arguments);
    ASSERT_EQ(printed.exitStatus, 0) << printed.errors;
    const std::int64_t chunkSize = flags.empty() ? transfer::kDefaultChunkSizeBytes : 2048;
    auto built = transfer::BuildManifest(base::Context::background(), file, chunkSize);
    ASSERT_TRUE(built.has_value());
    // A byte for byte comparison, which also pins the order of the fields and the single newline
    // at the end.
    EXPECT_EQ(printed.output, base::json::encode(*built).value() + "\n");
  }
}

TEST_F(CommandTest, ListPrintsWhatListStoredFilesFinds) {
  ASSERT_TRUE(base::makeDirectories(dataDir() + "/Photos", 0755).has_value());
  ASSERT_TRUE(base::writeFileAtomic(dataDir() + "/Photos/a <1>.jpg", "abc", 0644).has_value());
  const Finished listed = run({"list", "--data", dataDir()});
  ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
  auto expected = listStoredFiles(DataFolder(dataDir()));
  ASSERT_TRUE(expected.has_value() && expected->files.size() == 1);
  EXPECT_EQ(listed.output, base::json::encode(*expected).value() + "\n");
  // The comparison above would accept any encoding that both sides share, so this one spells out
  // the text. It stops at the opening quote of modifiedAt because the time differs from run to
  // run.
  EXPECT_TRUE(listed.output.starts_with(R"({"files":[{"path":"Photos/a \u003c1\u003e.jpg","size":3,"modifiedAt":")"))
      << listed.output;
}

// Checks the exit status and message of each refusal. Status 2 marks a command line that could not
// be accepted and is followed by the usage text; status 1 marks a well-formed request that failed,
// with the reason alone.
TEST_F(CommandTest, BadRequestsAreRefusedWithTheirReason) {
  // Complete except for --operation and --path, which the cases add, so each one fails for its own
  // reason and not for a missing option.
  const std::vector<std::string> assign = {"assign",    "--data",      dataDir(),       "--pki", pkiDir(),
                                           "--address", "127.0.0.1:1", "--transfer-id", "t"};
  // Takes both lists by value, so the shared start of the command is copied and stays unchanged
  // for the next case.
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    // Only the beginning is compared, so the usage text and the system's wording after a prefix
    // can change without breaking a case.
    std::string errorStart;
  };
  const std::string prefix = "tamlo-storage-agent: ";
  // A new case needs the status that fits its kind of refusal. The path "a/../.." goes down one
  // folder and up two, which ends above the root, so it is refused.
  const Case cases[] = {
      {{"assign", "--data", dataDir()}, 2, prefix + "assign: --pki is required\nusage:"},
      {with(assign, {"--operation", "upload", "--path", "a", "--folder=yes"}), 2,
       prefix + "assign: flag --folder takes no value\nusage:"},
      {with(assign, {"--operation", "upload", "--path", "a", "--chunk-size", "0"}), 2,
       prefix + "assign: --chunk-size needs a whole number from 1 to 67108864, not \"0\"\nusage:"},
      {with(assign, {"--operation", "delete", "--path", "a"}), 1,
       prefix + "assign: operation must be upload or download\n"},
      {with(assign, {"--operation", "download", "--path", "a", "--folder"}), 1,
       prefix + "assign: only uploads can be folder-scoped\n"},
      {with(assign, {"--operation", "upload", "--path", "a/../.."}), 1,
       prefix + "assign: path: assignment path escapes the portal root\n"},
      {with(assign, {"--operation", "upload", "--path", ".tamlo-agent/assignments/t.json"}), 1,
       prefix + "assign: path: path \".tamlo-agent/assignments/t.json\" is not allowed: it is the storage agent's own "
                "folder\n"},
      {{"assign", "--data", dataDir(), "--pki", temp_.path() + "/nothing", "--address", "h:1", "--transfer-id", "t",
        "--operation", "upload", "--path", "a"},
       1,
       prefix + "assign: read PKI: open " + temp_.path() + "/nothing/client-cert.pem: no such file or directory\n"},
      {{"manifest"}, 2, prefix + "manifest: FILE is required\nusage:"},
      {{"list"}, 2, prefix + "list: --data is required\nusage:"},
      {{"list", "--data", pkiDir() + "/ca.pem"}, 1, prefix + "list: list " + pkiDir() + "/ca.pem: not a directory\n"},
      {{"manifest", "a", "b"}, 2, prefix + "manifest: unexpected argument b\nusage:"},
      {{"manifest", temp_.path() + "/missing"}, 1, prefix + "manifest: stat source file: lstat "},
      {{"serve", "--listen", "127.0.0.1:0", "--pki", pkiDir()}, 2, prefix + "serve: --data is required\nusage:"},
      {{"serve", "--listen", "127.0.0.1:0", "--pki", pkiDir(), "--data", dataDir(), "--download-window", "0"},
       2,
       prefix + "serve: --download-window needs a whole number from 1 up, not \"0\"\nusage:"},
      {{"serve", "--listen", "127.0.0.1:0", "--pki", pkiDir(), "--data", dataDir(), "--refuse-chunk", "x"},
       2,
       prefix + "serve: --refuse-chunk needs a whole number from 0 up, not \"x\"\nusage:"},
      {{"serve", "--listen", "127.0.0.1:0", "--pki", temp_.path() + "/nothing", "--data", dataDir()},
       1,
       prefix + "serve: read agent PKI: open "},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message. The checks below are not fatal, so the remaining cases
    // still run.
    SCOPED_TRACE(c.arguments.front() + " " + c.errorStart);
    const Finished result = run(c.arguments);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_TRUE(result.errors.starts_with(c.errorStart)) << result.errors;
    // A refused command must leave standard output empty, so a caller that reads the payload from
    // there gets nothing to misread.
    EXPECT_EQ(result.output, "");
  }
}

// Follows one transfer from end to end: start the agent, assign a download while it runs, fetch
// the file with the printed payload, then stop the agent.
TEST_F(CommandTest, ServeListensOnAFreePortUntilItIsStopped) {
  const std::string file = testclient::pattern(3000, 5);
  ASSERT_TRUE(base::makeDirectories(dataDir(), 0755).has_value());
  ASSERT_TRUE(base::writeFileAtomic(dataDir() + "/report.bin", file, 0644).has_value());
  const std::string portFile = temp_.path() + "/port";
  // Port 0 lets the system pick a free port, so test runs side by side do not collide. The port
  // file is how the test learns which one it got.
  testsupport::ChildProcess agent(
      program(), {"serve", "--listen", "127.0.0.1:0", "--pki", pkiDir(), "--data", dataDir(), "--port-file", portFile});
  // The port file is read straight after this line appears, so serve has to write the file before
  // it prints.
  ASSERT_TRUE(agent.waitForOutput("\n", 30s)) << agent.errors();
  const std::string address = read(portFile);
  // The newline is checked because the last character is cut off below before the address goes to
  // assign.
  ASSERT_TRUE(address.starts_with("127.0.0.1:") && address.ends_with("\n")) << address;
  EXPECT_NE(address, "127.0.0.1:0\n");
  // The address still has its newline, so this requires the listening line to be the whole output
  // so far.
  EXPECT_EQ(agent.output(), "listening on " + address);

  // A transfer assigned while the agent runs.
  const Finished assigned =
      run({"assign", "--data", dataDir(), "--pki", pkiDir(), "--address", address.substr(0, address.size() - 1),
           "--transfer-id", "t-1", "--operation", "download", "--path", "report.bin", "--chunk-size", "1000"});
  ASSERT_EQ(assigned.exitStatus, 0) << assigned.errors;
  auto payload = base::json::decode<transfer::directTransferAccess>(assigned.output);
  ASSERT_TRUE(payload.has_value());
  // The client gets its address, certificates and token from the printed payload alone, which
  // shows that the payload is enough for a transfer.
  auto connection = testclient::connect(*payload);
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto stream = testclient::ClientStream::open(**connection);
  ASSERT_TRUE(stream.has_value());
  auto offered = stream->hello(testclient::helloFor(*payload));
  ASSERT_TRUE(offered.has_value() && offered->accepted);
  // 3000 bytes at the assigned chunk size of 1000 make three chunks, so the agent used the size
  // recorded while it was running.
  EXPECT_EQ(offered->manifest.chunks->size(), 3u);
  auto bytes = stream->download(offered->manifest);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, file);

  // The client's connection and stream are still in scope here, so the agent is told to stop
  // before the client has let go of them.
  agent.signal(SIGTERM);
  // Status 0 means that the agent handled the signal and exited by itself within 30 seconds.
  EXPECT_EQ(agent.wait(30s), 0) << agent.errors();
}

}  // namespace
}  // namespace storageagent
