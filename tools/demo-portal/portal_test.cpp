/*
 * Tests the portal over real HTTP on loopback ports: page, modules, downloads, refusals, and the
 * path from a credential request to the agent's answer. Most tests pair a RunningPortal with a
 * FakeAgent, whose recorded calls show which arguments were run, or that nothing was; the last one
 * runs the real agent program on a temporary folder. The fake is declared before the portal that
 * calls it, so it is destroyed after the serving thread has ended. Origin refusals are checked on
 * makePortalHandler directly, with no server.
 */
#include "tools/demo-portal/portal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json_value.h"
#include "agent/internal/httpserver/listener.h"
#include "agent/internal/httpserver/server.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/demo-portal/page.h"
#include "tools/demo-portal/sdk_files.h"
#include "tools/storage-agent/assignments.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/session_payload.h"

namespace demoportal {
namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;

constexpr const char* kBridge = "http://127.0.0.1:47812";
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// Stands in for the storage agent: remembers each run's arguments and answers as told.
class FakeAgent {
 public:
  // A successful run whose output ends in a newline, which passAgentOutput forwards without adding
  // another. Tests replace it to play a failure.
  base::ProcessRun answer{.started = true, .exitStatus = 0, .out = "{\"transferId\":\"x\"}\n"};

  // The closure points at this fake and reads `answer` at call time, so a test can change the
  // answer of a portal already running, and the fake has to outlive that portal. The lock is
  // needed because calls are recorded outside the test's own thread.
  AgentRunner runner() {
    return [this](const std::vector<std::string>& arguments) {
      std::lock_guard lock(mu_);
      calls_.push_back(arguments);
      return answer;
    };
  }
  // Returns a copy taken under the lock, so the caller's vector does not change or move when
  // another call is recorded.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

// The portal on a free loopback port, serving in a thread of its own.
class RunningPortal {
 public:
  explicit RunningPortal(PortalOptions options) : server_(makePortalHandler(std::move(options)).value()) {
    // Port "0" lets the system pick a free port, so several portals can run side by side. The
    // number is read before the listener moves into the thread.
    auto listener = httpserver::Listener::open("127.0.0.1", "0");
    port_ = listener.value().port();
    thread_ =
        std::thread([this, listener = std::move(*listener)]() mutable { (void)server_.serve(std::move(listener)); });
  }
  // Shutdown comes first because it makes serve return; a join without it would wait forever. The
  // thread uses server_, so it must have finished before the members are destroyed.
  ~RunningPortal() {
    (void)server_.shutdown(std::chrono::steady_clock::now() + 1s);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httpserver::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Paths that need not exist: they only travel into the argument list, where the assign test finds
// them again as /data and /pki. With a fake runner the program is not started.
AgentSetup fakeSetup() {
  return {.program = "unused", .dataDir = "/data", .pkiDir = "/pki", .address = "127.0.0.1:7443"};
}

TEST(Portal, AnswersHealthConfigAndThePage) {
  FakeAgent agent;
  RunningPortal portal({.agent = fakeSetup(), .bridgeOrigin = kBridge, .runAgent = agent.runner()});

  auto health = httpRequest(portal.port(), "GET", "/api/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->header("Content-Type"), "application/json");
  EXPECT_EQ(health->body, "{\"service\":\"tamlo-control-plane\",\"status\":\"ok\"}\n");

  auto config = httpRequest(portal.port(), "GET", "/api/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->body, "{\"bridge\":\"http://127.0.0.1:47812\"}\n");

  auto page = httpRequest(portal.port(), "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, kPageHtml);
  EXPECT_TRUE(page->body.starts_with("<!doctype html>"));
  // The page may reach the application and this portal, nothing else.
  EXPECT_NE(page->header("Content-Security-Policy").value_or("").find("connect-src 'self' http://127.0.0.1:47812;"),
            std::string::npos);

  // Neither request matches a route, so the router answers: 404 for a path it does not know, 405
  // where the path exists for another method.
  EXPECT_EQ(httpRequest(portal.port(), "GET", "/api/nothing")->status, 404);
  EXPECT_EQ(httpRequest(portal.port(), "POST", "/api/healthz")->status, 405);
  EXPECT_TRUE(agent.calls().empty());
}

TEST(Portal, ServesTheLibraryItsPageRunsOnAsJavaScriptOfItsOwnOrigin) {
  FakeAgent agent;
  RunningPortal portal({.agent = fakeSetup(), .bridgeOrigin = kBridge, .runAgent = agent.runner()});

  std::vector<std::string_view> names;
  // Walks the embedded table itself, so a module added to kSdkFiles is covered without touching
  // the test.
  for (const EmbeddedFile& file : kSdkFiles) {
    names.push_back(file.name);
    auto module = httpRequest(portal.port(), "GET", "/sdk/" + std::string(file.name));
    ASSERT_TRUE(module);
    EXPECT_EQ(module->status, 200) << file.name;
    EXPECT_EQ(module->header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(module->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(module->body, file.text);
  }
  // The entry module and the worker it starts by URL.
  EXPECT_NE(std::find(names.begin(), names.end(), "tamlo-connect.js"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "hash-worker.js"), names.end());
  EXPECT_TRUE(kPageHtml.find("/sdk/tamlo-connect.js") != std::string_view::npos);
  for (const std::string path : {"/sdk/missing.js", "/sdk/..", "/sdk/tamlo-connect.d.ts", "/sdk/package.json"}) {
    EXPECT_EQ(httpRequest(portal.port(), "GET", path)->status, 404) << path;
  }

  // Scripts and workers of this origin run; no other origin's.
  const std::string policy = httpRequest(portal.port(), "GET", "/")->header("Content-Security-Policy").value_or("");
  EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("worker-src 'self';"), std::string::npos) << policy;
}

TEST(Portal, ServesTheFilesOfItsDownloadsFolderAndNothingBesideIt) {
  testsupport::TempDir temp;
  // The folder sits one level below the temporary root, so `secret` is a real file that
  // "../secret" would reach. Were it missing, the 404 below would prove nothing.
  const std::string downloads = temp.path() + "/dist";
  std::filesystem::create_directories(downloads + "/sub");
  std::ofstream(downloads + "/tamlo-connect-version.json") << "{\"linux\": {}}";
  std::ofstream(downloads + "/bundle.tar.gz") << "tarball bytes";
  std::ofstream(temp.path() + "/secret") << "not served";
  FakeAgent agent;
  RunningPortal portal(
      {.agent = fakeSetup(), .bridgeOrigin = kBridge, .runAgent = agent.runner(), .downloadsFolder = downloads});

  auto manifest = httpRequest(portal.port(), "GET", "/downloads/tamlo-connect-version.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->header("Content-Type"), "application/json");
  EXPECT_EQ(manifest->body, "{\"linux\": {}}");
  auto artifact = httpRequest(portal.port(), "GET", "/downloads/bundle.tar.gz");
  ASSERT_TRUE(artifact);
  EXPECT_EQ(artifact->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(artifact->body, "tarball bytes");
  // Four ways to a 404: an encoded slash, the parent folder, a directory that cannot be read as a
  // file, and a name that is not there.
  for (const std::string path : {"/downloads/..%2Fsecret", "/downloads/..", "/downloads/sub", "/downloads/missing"}) {
    EXPECT_EQ(httpRequest(portal.port(), "GET", path)->status, 404) << path;
  }

  // Leaves downloadsFolder empty, which switches the route off: the name served above is now a
  // 404. Both portals run at once on ports of their own.
  RunningPortal without({.agent = fakeSetup(), .bridgeOrigin = kBridge, .runAgent = agent.runner()});
  EXPECT_EQ(httpRequest(without.port(), "GET", "/downloads/bundle.tar.gz")->status, 404);
}

TEST(Portal, RefusesABridgeAddressThatIsNotAnOrigin) {
  // The first two have no scheme and the third carries a path. The last would bring a script-src
  // directive into the page's policy if its quote, semicolon and spaces were let through.
  for (const char* origin : {"", "127.0.0.1:47812", "http://127.0.0.1:47812/v1", "http://x'; script-src *"}) {
    auto handler = makePortalHandler({.agent = fakeSetup(), .bridgeOrigin = origin});
    EXPECT_FALSE(handler.has_value()) << origin;
  }
}

TEST(Portal, RefusesBadCredentialRequestsWithoutRunningTheAgent) {
  FakeAgent agent;
  RunningPortal portal({.agent = fakeSetup(), .bridgeOrigin = kBridge, .runAgent = agent.runner()});
  struct Case {
    std::string body;
    int status;
    std::string errorPart;
  };
  const Case cases[] = {
      {R"({"operation":"delete","path":"a"})", 400, "operation must be \"upload\" or \"download\""},
      {R"({"path":"a"})", 400, "operation must be"},
      {R"({"operation":"upload","path":"../x"})", 400, "must not have empty, \".\" or \"..\" elements"},
      {R"({"operation":"upload","path":"a/../../x"})", 400, "\"..\" elements"},
      {R"({"operation":"upload","path":"a/./b"})", 400, "\"..\" elements"},
      {R"({"operation":"upload","path":"a//b"})", 400, "\"..\" elements"},
      {R"({"operation":"upload","path":"a/"})", 400, "\"..\" elements"},
      {R"({"operation":"download","path":"/etc/passwd"})", 400, "must be relative"},
      {R"({"operation":"upload","path":"..\\x"})", 400, "must not contain \\, : or control characters"},
      {R"({"operation":"upload","path":"C:x"})", 400, "must not contain"},
      {R"({"operation":"upload","path":"a\nb"})", 400, "must not contain"},
      {R"({"operation":"upload","path":"  "})", 400, "path is required"},
      {R"({"operation":"upload","path":"a","folder":true,"folderFiles":"3"})", 400, "folderFiles"},
      {R"({"operation":"upload","path":"a","folder":true,"folderFiles":2,"folderTotalBytes":1.5})", 400,
       "folderTotalBytes"},
      {R"({"operation":"upload","path":"a","chunkSizeBytes":-1})", 400, "chunkSizeBytes must not be negative"},
      {R"({"operation":"upload","path":"a","chunkSizeBytes":67108865})", 400, "chunkSizeBytes must be at most"},
      {R"({"operation":"upload","path":"a","batchTotal":1e3})", 400, "batchTotal"},
      {R"({"operation":"download","path":"a","folder":true,"folderFiles":1})", 400, "only uploads can be folders"},
      {R"({"operation":"upload","path":"a","folder":true})", 400, "a folder upload needs folderFiles"},
      {R"({"operation":"upload","path":"a","batchLabel":")" + std::string(257, 'x') + "\"}", 400, "batchLabel"},
      {"not json", 400, "the request is not valid: "},
      {"[1]", 400, "the request is not valid: "},
      {R"({"operation":"upload","path":"a"})" + std::string(64 * 1024, ' '), 413, "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    // Shortened because the last body is over 64 KiB and would swamp the failure output.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto answer = httpRequest(portal.port(), "POST", "/api/transfers", kJson, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // The status alone is not enough: nearly all cases answer 400, so the text has to tell which
    // check refused. A case stopped by the wrong check would otherwise pass.
    auto error = base::json::parse(answer->body);
    ASSERT_TRUE(error.has_value()) << answer->body;
    EXPECT_NE(std::string(error->at("error").as_string()).find(c.errorPart), std::string::npos) << answer->body;
  }
  // Without the JSON content type (a form another site could post without asking first).
  auto plain = httpRequest(portal.port(), "POST", "/api/transfers", {{"Content-Type", "text/plain"}},
                           R"({"operation":"upload","path":"a"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  EXPECT_TRUE(agent.calls().empty());
}

// The request sets every optional field, so every flag appears. Its label looks like a flag with a
// value and must still arrive as one argument.
TEST(Portal, RunsAssignWithTheRequestAsArgumentsAndPassesItsAnswerOn) {
  FakeAgent agent;
  RunningPortal portal({.agent = fakeSetup(), .bridgeOrigin = kBridge, .runAgent = agent.runner()});
  auto answer =
      httpRequest(portal.port(), "POST", "/api/transfers", {{"Content-Type", "application/json; charset=utf-8"}},
                  R"({"operation":"upload","path":"My Photos","folder":true,"folderFiles":50,)"
                  R"("folderTotalBytes":123456789012,"chunkSizeBytes":1048576,"batchId":"b-1",)"
                  R"("batchLabel":"--data /etc","batchTotal":1,"transferId":"chosen-by-page"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // Byte for byte the agent's output: the newline it ends with is not doubled.
  EXPECT_EQ(answer->body, agent.answer.out);
  ASSERT_EQ(agent.calls().size(), 1u);
  std::vector<std::string> arguments = agent.calls().front();
  // Index 8 is read next. Counting from "assign" at 0, three pairs of flag and value fill 1 to 6,
  // --transfer-id is 7 and its value is 8.
  ASSERT_GT(arguments.size(), 8u);
  // The transfer id is the portal's own, never one the page names.
  EXPECT_TRUE(std::regex_match(arguments[8], std::regex("demo-[0-9a-f]{24}"))) << arguments[8];
  // The id is random, so once its form is checked it is replaced by a fixed word and the list can
  // be compared whole, order included.
  arguments[8] = "ID";
  EXPECT_EQ(arguments, (std::vector<std::string>{"assign",
                                                 "--data",
                                                 "/data",
                                                 "--pki",
                                                 "/pki",
                                                 "--address",
                                                 "127.0.0.1:7443",
                                                 "--transfer-id",
                                                 "ID",
                                                 "--operation",
                                                 "upload",
                                                 "--path",
                                                 "My Photos",
                                                 "--chunk-size",
                                                 "1048576",
                                                 "--folder",
                                                 "--folder-files",
                                                 "50",
                                                 "--folder-total-bytes",
                                                 "123456789012",
                                                 "--batch-id",
                                                 "b-1",
                                                 "--batch-label",
                                                 "--data /etc",
                                                 "--batch-total",
                                                 "1"}));

  struct Failure {
    base::ProcessRun run;
    std::string error;
  };
  // The first run failed with a message, which wins over "exit status 1" and loses its newline.
  // The second never started and has no error output, so the run's own error is used. The third
  // succeeded but printed no JSON object.
  const Failure failures[] = {
      {{.started = true,
        .exitStatus = 1,
        .error = base::Error("exit status 1"),
        .err = "tamlo-storage-agent: assign: read PKI: open /pki/client-cert.pem: no such file or directory\n"},
       "the storage agent could not issue a credential: tamlo-storage-agent: assign: read PKI: open "
       "/pki/client-cert.pem: no such file or directory"},
      {{.error = base::Error("exec: \"unused\": executable file not found in $PATH")},
       "the storage agent could not issue a credential: exec: \"unused\": executable file not found in $PATH"},
      {{.started = true, .exitStatus = 0, .out = "listening\n"},
       "the storage agent could not issue a credential: its answer is not a JSON object"},
  };
  for (const Failure& failure : failures) {
    agent.answer = failure.run;
    auto failed = httpRequest(portal.port(), "POST", "/api/transfers", kJson, R"({"operation":"download","path":"a"})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 502);
    // Encoded rather than written out, since the second message contains quotes that JSON has to
    // escape.
    EXPECT_EQ(failed->body,
              base::json::encode(std::map<std::string, std::string>{{"error", failure.error}}).value() + "\n");
  }
}

// With the real storage agent: the credential is the one its `assign` issues, and the listing is
// what it holds.
TEST(Portal, IssuesTheAgentsCredentialsAndListsItsFiles) {
  testsupport::TempDir temp;
  const std::string pki = temp.path() + "/pki";
  const std::string data = temp.path() + "/data";
  ASSERT_TRUE(testpki::writeTestPKI(pki, "agent.local").has_value());
  // No runAgent here, so the Portal constructor supplies the runner that starts the real program.
  // The address only has to come back in the credential; the test opens no connection to it.
  RunningPortal portal({.agent = {.program = testsupport::binDir() + "/tamlo-storage-agent",
                                  .dataDir = data,
                                  .pkiDir = pki,
                                  .address = "127.0.0.1:7443"},
                        .bridgeOrigin = kBridge});

  auto answer = httpRequest(portal.port(), "POST", "/api/transfers", kJson,
                            R"({"operation":"upload","path":"docs/report.pdf","batchId":"b-7"})");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  auto payload = base::json::decode<transfer::directTransferAccess>(answer->body);
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  EXPECT_TRUE(payload->transferId.starts_with("demo-"));
  EXPECT_EQ(payload->operation, "upload");
  EXPECT_EQ(payload->path, "docs/report.pdf");
  EXPECT_EQ(payload->batchId, "b-7");
  EXPECT_EQ(payload->agentDataPlaneAddress, "127.0.0.1:7443");
  EXPECT_EQ(payload->agentTlsName, "agent.local");
  EXPECT_FALSE(payload->token.empty());
  // Reads the agent's own record in the data folder. The result is tested twice below: the outer
  // value for a failed lookup, the inner one for an id that is not recorded.
  auto recorded =
      storageagent::AssignmentStore(storageagent::DataFolder(data).assignmentsDir()).find(payload->transferId);
  ASSERT_TRUE(recorded.has_value() && recorded->has_value());
  // The same token in both places shows that the portal passed on the very credential the agent
  // recorded.
  EXPECT_EQ((*recorded)->token, payload->token);

  // Puts the file in place by hand, since no transfer takes place; its five bytes are the size
  // expected below.
  ASSERT_TRUE(base::makeDirectories(data + "/docs", 0755).has_value());
  ASSERT_TRUE(base::writeFileAtomic(data + "/docs/report.pdf", "12345", 0644).has_value());
  auto files = httpRequest(portal.port(), "GET", "/api/files");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->status, 200) << files->body;
  auto listed = base::json::parse(files->body);
  ASSERT_TRUE(listed.has_value());
  const auto& list = listed->at("files").as_array();
  ASSERT_EQ(list.size(), 1u);  // the assignment the agent keeps is not a stored file
  EXPECT_EQ(list[0].at("path").as_string(), "docs/report.pdf");
  EXPECT_EQ(list[0].at("size").as_int64(), 5);
}

}  // namespace
}  // namespace demoportal
