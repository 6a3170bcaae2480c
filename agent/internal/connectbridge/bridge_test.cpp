/*
 * Tests the bridge from outside: the origin check in front of the routes, preflight answers,
 * suffix matching, the window route, log access through the engine, and the two token helpers.
 * Requests are built in memory and passed straight to the bridge's handler, so no socket is
 * opened. Each bridge comes from newBridge, which supplies a web origin unless the test sets one.
 * A global environment redirects the configuration folder before the first test runs.
 */
#include "agent/internal/connectbridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "tests/support/process.h"

namespace connectbridge {
namespace {

// The bridge's default stores live in the user's configuration folder: point it at a scratch one.
class ScratchConfigFolder : public ::testing::Environment {
 public:
  // The last argument makes setenv replace a value already set, so the user's real folder is not
  // used even when the variable exists.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }

 private:
  testsupport::TempDir dir_;
};
// Initializing this constant registers the environment before main runs. The test framework takes
// ownership of the object and deletes it.
const auto* const kScratch = ::testing::AddGlobalTestEnvironment(new ScratchConfigFolder);

using Headers = std::vector<std::pair<std::string, std::string>>;

std::shared_ptr<Bridge> newBridge(Options options = {}) {
  // The spaces around the default origin are deliberate: tests that use the bare origin pass only
  // if the bridge trims its option.
  if (options.webOrigin.empty()) options.webOrigin = "  https://portal.example.com ";
  auto bridge = Bridge::New(std::move(options));
  EXPECT_TRUE(bridge);
  return *bridge;
}

httpserver::Response serve(Bridge& bridge, std::string method, std::string path, const Headers& headers) {
  httpserver::Headers fields;
  for (const auto& [name, value] : headers) fields.add(name, value);
  httpserver::Request request(std::move(method), std::move(path), std::move(fields), nullptr);
  httpserver::Response response;
  // The handler holds a shared reference to the bridge, but only for this statement, since it is a
  // temporary.
  bridge.Handler()(request, response);
  return response;
}

// The rows cover three outcomes: a trusted origin reaches the routes, even for a 404; an untrusted
// but pairable request gets a 403 that the page may read; the rest get a 403 without the
// allow-origin header, so a browser hides the answer from the page.
TEST(OriginCheck, DecidesEveryRequestBeforeItsRoute) {
  auto bridge = newBridge();
  constexpr std::string_view kTrusted = "https://portal.example.com";
  constexpr std::string_view kStranger = "https://other.example.org";
  const std::string notTrusted = "{\"error\":\"this request's origin is not trusted by Quorin Rededez\"}\n";
  const std::string notYet = "{\"code\":\"origin_not_trusted\",\"error\":\"Quorin Rededez does not trust this site yet\"}\n";
  // A row's outcome can hinge on the route as much as on the origin. The trailing slash breaks the
  // exact match but still parses as a site, so on the health route it may pair. The upper-case
  // origin is asked about on a route outside pairing, so it is refused outright.
  const struct {
    std::string name, method, path, origin;
    int status;
    bool corsOrigin;
    std::string body;
  } cases[] = {
      {"trusted health", "GET", "/v1/health", std::string(kTrusted), 200, true, "{\"status\":\"ok\"}\n"},
      {"trusted unknown path", "GET", "/v1/nope", std::string(kTrusted), 404, true, "404 page not found\n"},
      {"no origin", "GET", "/v1/health", "", 403, false, notTrusted},
      {"null origin", "GET", "/v1/health", "null", 403, false, notTrusted},
      {"trailing slash differs", "GET", "/v1/health", "https://portal.example.com/", 403, true, notYet},
      {"letter case differs", "POST", "/v1/window/show", "https://PORTAL.example.com", 403, false, notTrusted},
      {"stranger health", "GET", "/v1/health", std::string(kStranger), 403, true, notYet},
      {"stranger other route", "POST", "/v1/window/show", std::string(kStranger), 403, false, notTrusted},
      {"stranger head of health", "HEAD", "/v1/health", std::string(kStranger), 403, false, notTrusted},
      {"plain http stranger", "GET", "/v1/health", "http://example.org", 403, false, notTrusted},
      {"IP address origin", "GET", "/v1/health", "https://192.0.2.7", 403, false, notTrusted},
      {"http localhost may pair", "GET", "/v1/health", "http://localhost:5173", 403, true, notYet},
  };
  for (const auto& c : cases) {
    // An empty origin leaves the header out altogether, as a client that is not a browser would.
    auto response = serve(*bridge, c.method, c.path, c.origin.empty() ? Headers{} : Headers{{"Origin", c.origin}});
    EXPECT_EQ(response.status(), c.status) << c.name;
    EXPECT_EQ(response.body(), c.body) << c.name;
    EXPECT_EQ(response.header().get("Vary"), "Origin") << c.name;
    EXPECT_EQ(response.header().has("Access-Control-Allow-Origin"), c.corsOrigin) << c.name;
    if (c.corsOrigin) {
      // The header repeats the caller's own origin, never a wildcard.
      EXPECT_EQ(response.header().get("Access-Control-Allow-Origin"), c.origin) << c.name;
    }
    EXPECT_FALSE(response.header().has("Access-Control-Allow-Credentials")) << c.name;
  }
}

// A preflight gets 204 in each case. The browser reads the verdict from the CORS headers, so their
// absence is the refusal. A stranger gets them for the two pairing paths only, and a plain http
// site or a missing origin not even there.
TEST(OriginCheck, PreflightsGetCORSHeadersOnlyWhenAllowedOrPairable) {
  auto bridge = newBridge();
  const struct {
    std::string path, origin;
    bool cors;
  } cases[] = {
      {"/v1/transfers/x/status", "https://portal.example.com", true},
      {"/v1/pair", "https://other.example.org", true},
      {"/v1/health", "https://other.example.org", true},
      {"/v1/transfers/x/status", "https://other.example.org", false},
      {"/v1/pair", "", false},
      {"/v1/pair", "http://example.org", false},
  };
  for (const auto& c : cases) {
    auto response = serve(*bridge, "OPTIONS", c.path, c.origin.empty() ? Headers{} : Headers{{"Origin", c.origin}});
    EXPECT_EQ(response.status(), 204) << c.path << " " << c.origin;
    EXPECT_TRUE(response.body().empty());
    EXPECT_EQ(response.header().has("Access-Control-Allow-Origin"), c.cors) << c.path << " " << c.origin;
    EXPECT_EQ(response.header().has("Access-Control-Allow-Methods"), c.cors);
    EXPECT_EQ(response.header().has("Access-Control-Max-Age"), c.cors);
    if (!c.cors) {
      // A count of one shows that no other header slipped into a refusal, since Vary is set on all
      // answers.
      EXPECT_EQ(response.header().fields().size(), 1u) << "only Vary";
    }
  }
}

TEST(OriginAllowed, SuffixesAreCompared) {
  Options options;
  options.webOriginSuffixes = {" .example.com ", "", "  ", "example.net"};
  auto bridge = newBridge(std::move(options));
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"https://portal.example.com", true},   // the web origin itself
      {"https://a.b.example.com", true},      // dotted suffix: subdomains
      {"https://example.com", false},         // ...but not the domain itself
      {"https://example.net", true},          // undotted suffix: the domain too
      {"https://badexample.net", true},       // ...and anything that ends the same way
      {"https://example.net.evil.org", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge->originAllowed(c.origin), c.allowed) << c.origin;
}

TEST(Bridge, ShowWindowRouteAsksTheInterfaceAndCloseIsIdempotent) {
  std::atomic<int> shown = 0;
  Options options;
  options.showWindow = [&] { ++shown; };
  auto bridge = newBridge(std::move(options));
  auto response = serve(*bridge, "POST", "/v1/window/show", {{"Origin", "https://portal.example.com"}});
  EXPECT_EQ(response.status(), 204);
  EXPECT_TRUE(response.body().empty());
  // Checked without waiting, so the route must call showWindow before the handler returns.
  EXPECT_EQ(shown, 1);
  bridge->Close();
  // The second call finds the thread list already emptied, and the destructor will make a third.
  bridge->Close();
}

// A window reaches the log through the engine: what the application's writer wrote is read back,
// and clearing goes through that writer, which then writes on into the emptied file.
TEST(Engine, ReadsAndClearsTheLogThroughTheApplicationsWriter) {
  // Declared first so that it is destroyed last, after the bridge and the writer that uses a file
  // inside it.
  testsupport::TempDir folder;
  auto writer = connectlog::OpenRotating(connectlog::kDefaultSegmentBytes, folder.path() + "/tamlo-connect.log");
  ASSERT_TRUE(writer) << writer.error().message();
  Options options;
  options.logFile = *writer;
  auto bridge = newBridge(std::move(options));
  Engine& engine = *bridge;

  ASSERT_TRUE((*writer)->write("first record\n"));
  // The fallback text tells a failed read apart from an empty log, which matters for the check
  // after the clear.
  EXPECT_EQ(engine.ReadLog().value_or("<error>"), "first record\n");
  ASSERT_TRUE(engine.ClearLog());
  EXPECT_EQ(engine.ReadLog().value_or("<error>"), "");
  // The same writer goes on after the clear. Reading back only this record shows that the old text
  // is gone and that the new one starts the file.
  ASSERT_TRUE((*writer)->write("after the clear\n"));
  EXPECT_EQ(engine.ReadLog().value_or("<error>"), "after the clear\n");
  bridge->Close();
}

TEST(BearerToken, OnlyTheExactSchemeWord) {
  // The scheme must match in letter case and be followed by a space, so a tab in its place gives
  // no token. Only the ends are trimmed: the space inside "padded token" stays.
  const struct {
    std::string header;
    std::string token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"Bearer    padded token \t ", "padded token"},
      {"Bearer ", ""},
      {"bearer abc", ""},
      {"BEARER abc", ""},
      {"Bearerabc", ""},
      {"Bearer\tabc", ""},
      {"Basic abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    httpserver::Headers headers;
    // The empty row sends no header at all, which must read as no token.
    if (!c.header.empty()) headers.add("Authorization", c.header);
    httpserver::Request request("GET", "/", std::move(headers), nullptr);
    EXPECT_EQ(bearerToken(request), c.token) << c.header;
  }
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
  EXPECT_TRUE(constantTimeEqual("secret-token", "secret-token"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("secret-token", "secret-tokeN"));
  // A longer value that begins with the other one must still differ, so the lengths count too.
  EXPECT_FALSE(constantTimeEqual("secret-token", "secret-token "));
  EXPECT_FALSE(constantTimeEqual("a", ""));
  // The explicit length of 3 keeps the bytes after the zero. Built from the bare literals, both
  // strings would end at "a" and be equal.
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace connectbridge
