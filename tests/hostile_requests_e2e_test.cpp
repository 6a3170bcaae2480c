// Requests from pages that may not use the bridge, and requests with someone else's or no
// credential, against the headless application: each is refused before its body is read, and
// nothing the application keeps changes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/app.h"
#include "tests/support/http.h"
#include "tests/support/storage_agent.h"

namespace {

using testsupport::HttpAnswer;
using testsupport::kPortalOrigin;
using testsupport::readWhole;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Stored as an approved site before the application starts. Several origins of the first test
// differ from it in a single part, such as the scheme, the port or the host, so each of them shows
// that approval covers this exact origin and nothing near it.
constexpr const char* kApprovedSite = "https://good.example.org";

// Builds the body that bootstraps transfer `id`. The token follows from the id ("up" gives
// "token-up"), which lets snapshot() and the credential test rebuild it without storing it. The
// far-off expiry keeps the token valid for the whole run. The certificate fields are the plain
// word "pem", and the fixture still expects 204, so a bootstrap must not need to parse them or
// connect to the agent.
std::string sessionPayload(const std::string& id, const std::string& operation, const std::string& path,
                           bool folder = false) {
  return boost::json::serialize(boost::json::object{
      {"transferId", id}, {"operation", operation}, {"path", path}, {"folderScoped", folder},
      {"folderTotalBytes", 10}, {"folderFiles", folder ? 2 : 0}, {"token", "token-" + id},
      {"expiresAt", "2099-01-01T00:00:00Z"}, {"agentId", "agent"}, {"agentDataPlaneAddress", "127.0.0.1:9"},
      {"agentTlsName", "agent.local"}, {"certificatePem", "pem"}, {"privateKeyPem", "pem"},
      {"agentCaCertificatePem", "pem"}});
}

// The headless application with one approved site in its trusted-sites file, a saved preferences
// file and three bootstrapped transfers: "up" (an upload), "folder" (a folder upload) and "down" (a
// download). Everything a refused request could change is in snapshot().
class HostileRequestsE2E : public ::testing::Test {
 protected:
  HostileRequestsE2E() {
    // The folder and the trusted-sites file have to exist before the application starts, because a
    // new process gets its configuration folder only through XDG_CONFIG_HOME.
    std::filesystem::create_directories(appFolder());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is whole when the application is started below.
    std::ofstream(appFolder() + "/trusted-sites.json") << "{\n  \"sites\": [\n    \"" << kApprovedSite << "\"\n  ]\n}";
    // Started with emplace and not in a member initializer, since initializers run before the
    // constructor's body and so before the file above is written.
    app_.emplace(std::vector<std::string>{}, std::map<std::string, std::string>{{"XDG_CONFIG_HOME", config_.path()}});
    const Headers page = {{"Origin", kPortalOrigin}, {"Content-Type", "application/json"}};
    // Gives preferences.json a known content: the refused requests later ask for the theme "dark",
    // so a change that got through would show as a difference from "light".
    EXPECT_EQ(send("PUT", "/v1/preferences", page, R"({"theme":"light"})").status, 200);
    EXPECT_EQ(send("POST", "/v1/transfers/up/session", page, sessionPayload("up", "upload", "docs/a.bin")).status, 204);
    EXPECT_EQ(
        send("POST", "/v1/transfers/folder/session", page, sessionPayload("folder", "upload", "docs/dir", true)).status,
        204);
    EXPECT_EQ(send("POST", "/v1/transfers/down/session", page, sessionPayload("down", "download", "docs/b.bin")).status,
              204);
    // Taken after the last set-up request, because every later snapshot has to equal this text
    // exactly. A bootstrap or a save after this line would make expectNothingChanged() fail
    // without any hostile request.
    before_ = snapshot();
    // What later snapshots are compared with is the real state, not an error.
    EXPECT_NE(before_.find(R"({"state":"idle","transferredBytes":0,"totalBytes":0)"), std::string::npos) << before_;
    // The blank after the colon belongs to the saved file, not to the request sent above, so this
    // match proves that the preferences reached the disk. If both snapshots held only an error
    // text or a missing file, they would be equal and the tests would prove nothing.
    EXPECT_NE(before_.find(R"("theme": "light")"), std::string::npos) << before_;
    EXPECT_NE(before_.find(kApprovedSite), std::string::npos) << before_;
  }

  std::string appFolder() const { return config_.path() + "/TamloConnect"; }
  int port() const { return app_->port(); }

  // A request that gets no answer fails the test but does not stop it: the caller receives an
  // empty answer, so its own checks still run and report which request it was.
  HttpAnswer send(const std::string& method, const std::string& target, const Headers& headers,
                  const std::string& body = "") {
    auto answer = testsupport::httpRequest(port(), method, target, headers, body);
    EXPECT_TRUE(answer) << method << " " << target;
    return answer ? *answer : HttpAnswer{};
  }

  // The statuses of the transfers, as their own pages read them, the files the application writes,
  // and what it logged about accepting work.
  std::string snapshot() {
    std::string state;
    for (const std::string id : {"up", "folder", "down"}) {
      // Each transfer is read with its own token from the portal's origin. The bodies are joined
      // whole, so a cancelled transfer, a changed state or a moved byte count makes the text
      // differ.
      state += send("GET", "/v1/transfers/" + id + "/status",
                    {{"Origin", kPortalOrigin}, {"Authorization", "Bearer token-" + id}})
                   .body;
    }
    state += readWhole(appFolder() + "/preferences.json");
    state += readWhole(appFolder() + "/trusted-sites.json");
    const std::string output = app_->process().output();
    // Only whether each phrase occurs is kept, as "yes" or "no". Comparing the whole output would
    // fail as soon as the application logged any other line between two snapshots.
    for (const std::string event : {"received a web transfer batch", "cancelled a transfer", "asked to show"}) {
      state += event + (output.find(event) == std::string::npos ? ": no\n" : ": yes\n");
    }
    return state;
  }

  void expectNothingChanged(const std::string& context) { EXPECT_EQ(snapshot(), before_) << context; }

  // Declared before app_, so it is destroyed after it: members are destroyed in reverse order, and
  // the running application keeps its configuration folder until it is gone.
  testsupport::TempDir config_;
  std::optional<testsupport::RunningApp> app_;
  std::string before_;
};

TEST_F(HostileRequestsE2E, PagesOfSitesThatAreNotTrustedAreRefusedBeforeAnythingIsRead) {
  // std::nullopt sends no Origin header at all, while "null" sends that literal word, which is
  // what browsers send for an opaque origin. The last entries show that the value is compared as
  // it stands: other capitals, a trailing slash or a second origin in the header do not match.
  const std::optional<std::string> origins[] = {
      std::nullopt,                              // a command-line client, or an <img> on any page
      "null",                                    // a sandboxed frame or a file page
      "https://evil.example",                    // an unknown site
      "https://bad.example.org",                 // a sibling of the approved site
      "https://example.org",                     // its parent
      "http://good.example.org",                 // its other scheme
      "https://good.example.org:8443",           // its other port
      "https://good.example.org.evil.example",   // its name inside another
      "http://portal.example.com",               // the configured origin's other scheme
      "https://portal.example.com:8443",         // its other port
      "https://Portal.example.com",              // spelled otherwise
      "https://portal.example.com/",             // with a path
      "https://evil.example https://portal.example.com",  // a list
  };
  // The requests cover different ways past an origin check. Some carry the right token, which must
  // not make up for the origin. Others use text/plain or form content types, which browsers send
  // across origins without a preflight, so the application itself has to refuse them. The manifest
  // body "{" would bring a parse error if it were read first, and a status request without a token
  // would bring 401 if the token were checked first.
  const struct {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
  } requests[] = {
      {"status with the right token", "GET", "/v1/transfers/up/status", {{"Authorization", "Bearer token-up"}}, ""},
      {"<img>-style GET", "GET", "/v1/transfers/up/status", {}, ""},
      {"cancel as JSON", "POST", "/v1/transfers/up/cancel",
       {{"Authorization", "Bearer token-up"}, {"Content-Type", "application/json"}}, "{}"},
      {"cancel as a simple text/plain POST", "POST", "/v1/transfers/up/cancel", {{"Content-Type", "text/plain"}}, "x"},
      {"cancel as a form POST", "POST", "/v1/transfers/down/cancel",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b"},
      {"preferences change", "PUT", "/v1/preferences", {{"Content-Type", "application/json"}}, R"({"theme":"dark"})"},
      {"preferences as a form POST", "POST", "/v1/preferences", {{"Content-Type", "application/x-www-form-urlencoded"}},
       "theme=dark"},
      {"bootstrap over a transfer", "POST", "/v1/transfers/up/session", {{"Content-Type", "text/plain"}},
       sessionPayload("up", "upload", "other/c.bin")},
      {"manifest that is not JSON", "PUT", "/v1/transfers/up/manifest", {{"Authorization", "Bearer token-up"}}, "{"},
      {"lease", "POST", "/v1/leases", {{"Content-Type", "text/plain"}}, "{}"},
      {"show the window", "POST", "/v1/window/show", {}, ""},
  };
  // One text for every pair of origin and request, so the answer tells a page nothing about
  // whether the transfer exists or its token was right.
  const std::string refusal = "{\"error\":\"this request's origin is not trusted by Quorin Rededez\"}\n";
  for (const auto& origin : origins) {
    const std::string originName = origin.value_or("(none)");
    for (const auto& request : requests) {
      Headers headers = request.headers;
      if (origin) headers.emplace_back("Origin", *origin);
      const HttpAnswer answer = send(request.method, request.target, headers, request.body);
      EXPECT_EQ(answer.status, 403) << originName << ": " << request.name;
      EXPECT_EQ(answer.body, refusal) << originName << ": " << request.name;
      // Without this header a browser keeps the answer from the page's script, so the page cannot
      // read even the refusal.
      EXPECT_FALSE(answer.header("Access-Control-Allow-Origin")) << originName << ": " << request.name;

      // Their preflight gets no permission either.
      headers.emplace_back("Access-Control-Request-Method", request.method);
      // Sent with the same headers as the request before it, Origin included. The status is 204
      // even for a refused origin; what denies permission is that the Access-Control-Allow headers
      // are absent, and a browser then does not send the real request.
      const HttpAnswer preflight = send("OPTIONS", request.target, headers);
      EXPECT_EQ(preflight.status, 204) << originName << ": " << request.name;
      EXPECT_FALSE(preflight.header("Access-Control-Allow-Origin")) << originName << ": " << request.name;
      EXPECT_FALSE(preflight.header("Access-Control-Allow-Methods")) << originName << ": " << request.name;
    }
    // Compared once per origin, after its eleven requests and their preflights, so a failure names
    // the origin but not the request that caused the change.
    expectNothingChanged(originName);
  }

  // Origins that can never pair do not even reach pairing or the health check.
  for (const std::optional<std::string>& origin : {std::optional<std::string>(), std::optional<std::string>("null"),
                                                   std::optional<std::string>("http://good.example.org"),
                                                   std::optional<std::string>("https://127.0.0.1"),
                                                   std::optional<std::string>("https://[::1]:8443"),
                                                   std::optional<std::string>("https://intranet"),
                                                   std::optional<std::string>("file://")}) {
    const std::string originName = origin.value_or("(none)");
    // Unknown https sites from the list above are left out of this loop, because pairing is the
    // way such a site becomes approved. The origins used instead are plain http, opaque, loopback,
    // a host name without a dot, and a file scheme.
    for (const auto& [method, target] : {std::pair{"POST", "/v1/pair"}, std::pair{"GET", "/v1/health"}}) {
      Headers headers = {{"Content-Type", "application/json"}};
      if (origin) headers.emplace_back("Origin", *origin);
      // `method` is a const char*, so one side is made a std::string: comparing two such pointers
      // would compare addresses and not the text.
      const HttpAnswer answer = send(method, target, headers, method == std::string("POST") ? "{}" : "");
      EXPECT_EQ(answer.status, 403) << originName << ": " << target;
      EXPECT_EQ(answer.body, refusal) << originName << ": " << target;
      EXPECT_FALSE(answer.header("Access-Control-Allow-Origin")) << originName << ": " << target;
    }
  }
  expectNothingChanged("after the pairing gate");
}

// Every request comes from the portal's origin, so the origin check passes and the credential is
// what decides. Fifteen credentials on eleven routes give 165 requests, each expected to end in
// the same 401.
TEST_F(HostileRequestsE2E, RequestsWithoutTheTransfersOwnTokenAreRefusedAndChangeNothing) {
  // What a request about `id` carries in place of "Authorization: Bearer token-<id>".
  const auto tokens = [](const std::string& id) {
    const std::string own = "token-" + id;
    // For "up" the own token is "token-up", so the longer one is "token-upx", the shorter one
    // "token-u", and the other transfer's "token-down" is valid, but not for this transfer. These
    // rule out a prefix match and a check against any known token. The last entry sends two
    // Authorization headers: a right one after a wrong one must not count.
    return std::vector<std::pair<std::string, Headers>>{
        {"no header", {}},
        {"empty", {{"Authorization", ""}}},
        {"the word alone", {{"Authorization", "Bearer"}}},
        {"the word and a blank", {{"Authorization", "Bearer "}}},
        {"wrong", {{"Authorization", "Bearer wrong"}}},
        {"another transfer's", {{"Authorization", id == "up" ? "Bearer token-down" : "Bearer token-up"}}},
        {"lower-case word", {{"Authorization", "bearer " + own}}},
        {"upper-case word", {{"Authorization", "BEARER " + own}}},
        {"no blank", {{"Authorization", "Bearer" + own}}},
        {"a tab for the blank", {{"Authorization", "Bearer\t" + own}}},
        {"another scheme", {{"Authorization", "Basic " + own}}},
        {"the token alone", {{"Authorization", own}}},
        {"a longer token", {{"Authorization", "Bearer " + own + "x"}}},
        {"a shorter token", {{"Authorization", "Bearer " + own.substr(0, own.size() - 1)}}},
        {"the right one second", {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + own}}},
    };
  };
  // Each route is used on a transfer of the fitting kind: file routes on "folder", start on
  // "down", single-file upload routes on "up". The manifest bodies are not JSON, so a 401 in place
  // of a parse error shows that the token is checked before the body.
  const struct {
    std::string method;
    std::string id;
    std::string tail;
    std::string body;
  } routes[] = {
      {"GET", "up", "/status", ""},
      {"POST", "up", "/cancel", ""},
      {"PUT", "up", "/manifest", "not even JSON"},
      {"PUT", "up", "/chunks/0", "bytes"},
      {"POST", "up", "/complete", ""},
      {"PUT", "folder", "/files/manifest", "not even JSON"},
      {"PUT", "folder", "/files/1/chunks/0", "bytes"},
      {"POST", "folder", "/files/1/complete", ""},
      {"POST", "folder", "/cancel", ""},
      {"POST", "down", "/start", ""},
      {"POST", "down", "/cancel", ""},
  };
  for (const auto& route : routes) {
    for (const auto& [name, credential] : tokens(route.id)) {
      Headers headers = {{"Origin", kPortalOrigin}, {"Content-Type", "application/json"}};
      // Appends no header, one or two, depending on the credential.
      headers.insert(headers.end(), credential.begin(), credential.end());
      const std::string what = route.method + " " + route.id + route.tail + " with " + name;
      const HttpAnswer answer = send(route.method, "/v1/transfers/" + route.id + route.tail, headers, route.body);
      EXPECT_EQ(answer.status, 401) << what;
      EXPECT_EQ(answer.body, "{\"error\":\"transfer token is invalid\"}\n") << what;
    }
  }
  // snapshot() reads the statuses with the right tokens, so equality also shows that the many
  // wrong attempts did not invalidate them.
  expectNothingChanged("after every refused credential");
}

}  // namespace
