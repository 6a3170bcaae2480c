// The application as a user's browser and shell meet it: a real process on a real loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/app.h"
#include "tests/support/http.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::HttpConnection;
using testsupport::httpRequest;

constexpr const char* kPortal = testsupport::kPortalOrigin;

std::string program() { return testsupport::binDir() + "/tamlo-connect"; }

using testsupport::RunningApp;

// The map carries only the folder's path, so the TempDir must stay in scope for as long as the
// child runs.
std::map<std::string, std::string> cleanEnvironment(const testsupport::TempDir& home) {
  return testsupport::isolatedEnvironment(home.path());
}

TEST(StartupE2E, HealthAnswersOnlyTrustedOrigins) {
  RunningApp app;
  auto allowed = httpRequest(app.port(), "GET", "/v1/health", {{"Origin", kPortal}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(allowed->header("Content-Type"), "application/json");
  EXPECT_EQ(allowed->header("Access-Control-Allow-Origin"), kPortal);
  EXPECT_EQ(allowed->header("Vary"), "Origin");

  // The sets are no origin, the opaque "null", a foreign https site, and the portal with another
  // port and with another scheme. The last two show that host, port and scheme must all match.
  for (const std::vector<std::pair<std::string, std::string>>& headers :
       {std::vector<std::pair<std::string, std::string>>{}, {{"Origin", "null"}}, {{"Origin", "https://evil.example"}},
        {{"Origin", "https://portal.example.com:8443"}}, {{"Origin", "http://portal.example.com"}}}) {
    auto refused = httpRequest(app.port(), "GET", "/v1/health", headers);
    ASSERT_TRUE(refused);
    // Of the five sets, the foreign site and the portal on port 8443 count as pairable. The empty
    // set is tested first, so headers[0] is never read from an empty vector.
    const bool pairable = !headers.empty() && headers[0].second.starts_with("https://");
    if (pairable) {
      // A site that could pair learns that it is not trusted yet, and may read that answer.
      EXPECT_EQ(refused->status, 403);
      EXPECT_EQ(refused->body,
                "{\"code\":\"origin_not_trusted\",\"error\":\"Quorin Rededez does not trust this site yet\"}\n");
      EXPECT_EQ(refused->header("Access-Control-Allow-Origin"), headers[0].second);
    } else {
      EXPECT_EQ(refused->status, 403);
      EXPECT_EQ(refused->body, "{\"error\":\"this request's origin is not trusted by Quorin Rededez\"}\n");
      // Without this header a browser keeps the answer from the page that asked.
      EXPECT_FALSE(refused->header("Access-Control-Allow-Origin"));
    }
  }
}

TEST(StartupE2E, PreflightAndServerAnswers) {
  RunningApp app;
  // No transfer t1 exists in this fresh copy: a preflight is answered without one, and before any
  // token is shown.
  auto preflight = httpRequest(app.port(), "OPTIONS", "/v1/transfers/t1/status",
                               {{"Origin", kPortal}, {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->header("Access-Control-Allow-Methods"), "GET, PUT, POST, OPTIONS");
  EXPECT_EQ(preflight->header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(preflight->header("Access-Control-Max-Age"), "600");
  EXPECT_FALSE(preflight->header("Access-Control-Allow-Credentials"));

  // An OPTIONS request without an origin still gets 204, but no permission. Vary stays, so a cache
  // does not hand this answer to a request that has an origin.
  auto anonymous = httpRequest(app.port(), "OPTIONS", "/v1/health");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 204);
  EXPECT_EQ(anonymous->header("Vary"), "Origin");
  EXPECT_FALSE(anonymous->header("Access-Control-Allow-Origin"));

  // Even a 404 carries the allowed origin, so the portal's page can read the status instead of
  // seeing a bare network error.
  auto missing = httpRequest(app.port(), "GET", "/v1/nothing-here", {{"Origin", kPortal}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->header("Access-Control-Allow-Origin"), kPortal);

  auto wrongMethod = httpRequest(app.port(), "DELETE", "/v1/health", {{"Origin", kPortal}});
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
  EXPECT_EQ(wrongMethod->header("Allow"), "GET, HEAD");

  // httpRequest tells the reader that this answers a HEAD, so it does not wait for a body that the
  // headers may announce.
  auto head = httpRequest(app.port(), "HEAD", "/v1/health", {{"Origin", kPortal}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST(StartupE2E, RefusesListenAddressesOffLoopback) {
  // Each message is looked up as a part of the error output. The first case spells out escaped
  // quotes because the log record is JSON, where a quote inside a string appears as \". The last
  // two cases fail earlier, while the address is being split into host and port.
  const struct {
    std::string listen;
    std::string message;
  } cases[] = {
      {"0.0.0.0:47999", "--listen \\\"0.0.0.0:47999\\\" is not a loopback address; Quorin Rededez must only listen on "
                        "127.0.0.1 or ::1"},
      {"192.0.2.1:47999", "is not a loopback address"},
      {"example.com:47999", "is not a loopback address"},
      {"127.0.0.1", "parse --listen: address 127.0.0.1: missing port in address"},
      {"[::1", "parse --listen: address [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir home;
    ChildProcess process(program(), {"--headless", "--listen", c.listen}, cleanEnvironment(home));
    // A refused address ends the process with 1, unlike an unknown flag, which ends it with 2.
    EXPECT_EQ(process.wait(10s), 1) << c.listen;
    EXPECT_NE(process.errors().find("Quorin Rededez stopped"), std::string::npos) << process.errors();
    EXPECT_NE(process.errors().find(c.message), std::string::npos) << process.errors();
  }
}

TEST(StartupE2E, AcceptsEveryLoopbackSpelling) {
  for (const std::string host : {"localhost", "127.0.0.1", "127.4.5.6", "[::1]"}) {
    testsupport::TempDir home;
    const int port = testsupport::freePort();
    auto env = cleanEnvironment(home);
    env["TAMLO_CONNECT_LISTEN"] = host + ":" + std::to_string(port);  // taken from the environment
    ChildProcess process(program(), {"--headless"}, env);
    EXPECT_TRUE(process.waitForOutput("Quorin Rededez is listening", 10s)) << host << process.errors();
    // The log shows the address as it was given: "localhost" stays a name and the brackets of
    // [::1] are kept.
    EXPECT_NE(process.output().find("\"address\":\"" + host + ":" + std::to_string(port) + "\""), std::string::npos);
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(10s), 0) << host;
  }
}

// The second copy is pointed at the port the first one holds. It must leave with status 0, having
// passed its request on, rather than report the occupied port as a failure.
TEST(StartupE2E, SecondCopyAsksTheFirstToShowItsWindow) {
  RunningApp first;
  // A home of its own means that the second copy finds the first through the port, not through
  // files they share.
  testsupport::TempDir home;
  const auto started = std::chrono::steady_clock::now();
  ChildProcess second(program(),
                      {"--headless", "--listen", "127.0.0.1:" + std::to_string(first.port()), "--web-origin", kPortal},
                      cleanEnvironment(home));
  EXPECT_EQ(second.wait(10s), 0) << second.errors();
  // Well below the 10 seconds allowed for the exit, so a second copy that hangs on the first
  // before giving up fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_NE(second.output().find("Quorin Rededez is already running; asking it to show its window"), std::string::npos);
  // The first copy may write its record after the second has exited, so this waits for the line
  // instead of searching the output once.
  EXPECT_TRUE(first.process().waitForOutput("asked to show its window", 5s)) << first.process().output();

  // Without an origin the first copy refuses the request, and the second still ends quietly.
  ChildProcess anonymous(program(), {"--headless", "--listen", "127.0.0.1:" + std::to_string(first.port())},
                         cleanEnvironment(home));
  EXPECT_EQ(anonymous.wait(10s), 0);
}

TEST(StartupE2E, TerminationSignalsShutDownInOrder) {
  // A copy can be ended only once, so each signal gets a fresh one.
  for (const int signal : {SIGTERM, SIGINT}) {
    RunningApp app;
    HttpConnection idle(app.port());  // an idle keep-alive connection must not hold the shutdown
    ASSERT_TRUE(idle.send(testsupport::requestText("GET", "/v1/health", {{"Origin", kPortal}})));
    // The answer is read to its end, which leaves the connection open with no request under way
    // when the signal comes.
    ASSERT_TRUE(idle.read());
    const auto started = std::chrono::steady_clock::now();
    app.process().signal(signal);
    EXPECT_EQ(app.process().wait(10s), 0) << app.process().errors();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The client never closes its side before this, so an end of stream here comes from the
    // application.
    EXPECT_TRUE(idle.closedByServer());
  }
}

// Both texts are expected on standard error; the exit status tells them apart, 0 for requested
// help and 2 for a bad command line.
TEST(StartupE2E, HelpAndUnknownFlags) {
  testsupport::TempDir home;
  ChildProcess help(program(), {"--help"}, cleanEnvironment(home));
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_NE(help.errors().find("loopback address Quorin Rededez listens on (default \"127.0.0.1:47812\")"),
            std::string::npos)
      << help.errors();

  ChildProcess unknown(program(), {"-frobnicate"}, cleanEnvironment(home));
  EXPECT_EQ(unknown.wait(10s), 2);
  EXPECT_NE(unknown.errors().find("flag provided but not defined: -frobnicate"), std::string::npos);
}

TEST(StartupE2E, LogLinesAreJSONWithTheVersion) {
  RunningApp app;
  // The RunningApp constructor has already waited for the listening record, so the output is not
  // empty here.
  const std::string output = app.process().output();
  const auto line = output.substr(0, output.find('\n'));
  auto parsed = boost::json::parse(line).as_object();
  // A boost::json object keeps the order in which its keys were parsed, so comparing vectors also
  // checks the order of the fields in the line.
  std::vector<std::string> keys;
  for (const auto& entry : parsed) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "address", "web_origin", "version"}));
  EXPECT_EQ(parsed["level"], "INFO");
  const std::string version(parsed["version"].as_string());
  // The dash at index 14 splits the 22 characters into 14 before it and 7 after it.
  EXPECT_EQ(version.size(), 22u) << version;
  EXPECT_EQ(version[14], '-') << version;
}

}  // namespace

namespace {

// A file that cannot be opened reads as an empty string.
std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(StartupE2E, LogsGoToTheLogFileAtThePreferredLevel) {
  {
    RunningApp app;
    // The copy is stopped before the comparison, so neither the file nor the output can still grow
    // between the two reads.
    ASSERT_EQ(app.stop(), 0);
    const std::string log = readWhole(app.configDir() + "/tamlo-connect.log");
    EXPECT_NE(log.find("\"msg\":\"Quorin Rededez is listening\""), std::string::npos) << log;
    EXPECT_EQ(log, app.process().output());  // the same records, standard output first
  }
  {
    // A preferences file asking for warnings only silences the info lines, in both places.
    testsupport::TempDir home;
    std::filesystem::create_directories(home.path() + "/.config/TamloConnect");
    // The temporary stream closes at the end of this statement, so the preferences are on disk
    // before the process starts.
    std::ofstream(home.path() + "/.config/TamloConnect/preferences.json") << R"({"logLevel": "warn"})";
    const int port = testsupport::freePort();
    ChildProcess quiet(program(), {"--headless", "--listen", "127.0.0.1:" + std::to_string(port)},
                       cleanEnvironment(home));
    // The listening record is at info level and is silenced here, so readiness is learned from the
    // port and not from the output.
    ASSERT_TRUE(testsupport::waitForListener(port, 10s));
    quiet.signal(SIGTERM);
    EXPECT_EQ(quiet.wait(10s), 0);
    EXPECT_EQ(quiet.output(), "");
    EXPECT_EQ(readWhole(home.path() + "/.config/TamloConnect/tamlo-connect.log"), "");
  }
}

TEST(StartupE2E, WithoutALogFolderItStillRunsOnStandardOutput) {
  testsupport::TempDir home;
  // A regular file under this name makes it impossible to create the folders below it, whatever
  // rights the test runs with.
  std::ofstream(home.path() + "/.config") << "a file where the configuration folder should be";
  const int port = testsupport::freePort();
  ChildProcess process(program(), {"--headless", "--listen", "127.0.0.1:" + std::to_string(port)},
                       cleanEnvironment(home));
  EXPECT_TRUE(process.waitForOutput("Quorin Rededez is listening", 10s)) << process.errors();
  // The warning has to reach standard output, the only log left, and must come with the cause
  // checked below.
  EXPECT_NE(process.output().find("Quorin Rededez could not open its log file; logging to stdout only"),
            std::string::npos);
  EXPECT_NE(process.output().find("create log directory: "), std::string::npos);
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(10s), 0);
}

}  // namespace
