// Hostile JSON against the headless application: every request body the bridge reads, and the two
// files it reads at start, fed garbage, deep nesting, numbers out of range, wrong types, repeated
// keys and invalid UTF-8. Bodies get a 400 and change nothing; files fall back as documented.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/app.h"
#include "tests/support/http.h"
#include "tests/support/storage_agent.h"

namespace {

using testsupport::HttpAnswer;
using testsupport::kPortalOrigin;
using testsupport::readWhole;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The pairing bodies are sent from this origin, and the test later searches the application's
// output for it, so no other request may use it.
constexpr const char* kNewSite = "https://new-site.example.org";

// The token is built as "token-" plus the id, and `HostileJsonE2E::page` builds the same text for
// its Authorization header; change both together. The agent address is only a value to be
// accepted, since no test here starts a storage agent.
std::string sessionPayload(const std::string& id, bool folder) {
  return boost::json::serialize(boost::json::object{
      {"transferId", id}, {"operation", "upload"}, {"path", folder ? "docs/dir" : "docs/a.bin"},
      {"folderScoped", folder}, {"folderTotalBytes", 10}, {"token", "token-" + id},
      {"expiresAt", "2099-01-01T00:00:00Z"}, {"agentId", "agent"}, {"agentDataPlaneAddress", "127.0.0.1:9"},
      {"agentTlsName", "agent.local"}, {"certificatePem", "pem"}, {"privateKeyPem", "pem"},
      {"agentCaCertificatePem", "pem"}});
}

// Hostile documents, built around one member of the object the route reads: `stringKey` names a
// text member, `numberKey` an integer one (none when the object has no number), and `object` wraps
// members into a whole body.
struct Body {
  std::string stringKey;
  std::string numberKey;
  // Receives raw member text and pastes it in unchecked, so that broken JSON survives the
  // wrapping. It must also accept an empty string, which gives an object without members.
  std::function<std::string(const std::string& members)> object;
  std::size_t limit = 0;  // the route's body limit; 0 when too large to try
};

// Gives 21 documents for any route, 7 more when there is a number member and 1 more when there is
// a limit: 22 for pairing, 29 for preferences. The name of a document serves only in failure
// messages.
std::vector<std::pair<std::string, std::string>> hostileDocuments(const Body& body) {
  const auto member = [](const std::string& key, const std::string& value) { return "\"" + key + "\":" + value; };
  const auto text = [&](const std::string& value) { return body.object(member(body.stringKey, value)); };
  const auto number = [&](const std::string& value) { return body.object(member(body.numberKey, value)); };
  const std::size_t depth = 10'000;
  // Text with a zero byte needs its explicit length, or the string would end at that byte. In the
  // control character case the escape stops at `z` because that is not a hex digit; a letter from
  // a to f there would become part of the escape. The case cut short leaves out the value, as in
  // `{"site":}`.
  std::vector<std::pair<std::string, std::string>> documents = {
      {"garbage", "this is not JSON"},
      {"binary", std::string("\x00\x01\xff{", 4)},
      {"cut short", body.object(member(body.stringKey, ""))},
      {"trailing data", body.object("") + " {}"},
      {"an array", "[]"},
      {"a string", "\"text\""},
      {"null", "null"},
      {"a number", "5"},
      {"arrays nested 10,000 deep", text(std::string(depth, '[') + std::string(depth, ']'))},
      {"objects nested 10,000 deep", [&] {
         // The result is well formed, with 10,000 openings matched by 10,000 closings around a 1,
         // so only its depth or its unknown key can get it refused. It replaces the whole body and
         // skips the route's wrapper.
         std::string nested;
         for (std::size_t i = 0; i < depth; ++i) nested += "{\"a\":";
         return nested + "1" + std::string(depth, '}');
       }()},
      {"a number for text", text("12345")},
      {"an object for text", text("{}")},
      {"an array for text", text("[\"a\"]")},
      {"a repeated key", body.object(member(body.stringKey, "\"a\"") + "," + member(body.stringKey, "\"b\""))},
      {"a repeated unknown key", body.object(member("zz", "1") + "," + member("zz", "2"))},
      {"invalid UTF-8", text("\"\xff\xfe\"")},
      {"an overlong slash", text("\"\xc0\xaf\"")},
      {"a surrogate in UTF-8", text("\"\xed\xa0\x80\"")},
      {"a sequence cut short", text("\"\xe2\x82\"")},
      {"invalid UTF-8 in a key", body.object(member("\xff", "1"))},
      {"a raw control character", text("\"a\x01z\"")},
  };
  // Without this test a route that has no number would get the values under an empty key.
  // 9223372036854775808 is one above the largest signed 64-bit integer, and 1e400 is beyond the
  // range of a double; the last two values have the wrong type.
  if (!body.numberKey.empty()) {
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"1e400", "1e400"},
             {"-1e400", "-1e400"},
             {"2^63", "9223372036854775808"},
             {"-2^63-1", "-9223372036854775809"},
             {"2^64", "18446744073709551616"},
             {"a fraction for an integer", "1.5"},
             {"text for an integer", "\"12\""},
         }) {
      documents.emplace_back(name, number(value));
    }
  }
  // The text alone fills the limit and the wrapper pushes it over: for pairing, 4096 characters
  // plus the 11 of `{"site":""}` make 4107.
  if (body.limit > 0) documents.emplace_back("past the size limit", text("\"" + std::string(body.limit, 'x') + "\""));
  return documents;
}

// The application lives as long as one test, so its sessions and settings carry over from route to
// route within that test, which is what lets the snapshots be compared.
class HostileJsonE2E : public ::testing::Test {
 protected:
  HttpAnswer send(const std::string& method, const std::string& target, const Headers& headers,
                  const std::string& body = "") {
    auto answer = testsupport::httpRequest(app_.port(), method, target, headers, body);
    EXPECT_TRUE(answer) << method << " " << target;
    return answer ? *answer : HttpAnswer{};
  }
  // Without an id there is no Authorization header, as for the routes that belong to no session.
  // With one, the session must have been posted first with the same id.
  Headers page(const std::string& id = "") const {
    Headers headers = {{"Origin", kPortalOrigin}, {"Content-Type", "application/json"}};
    if (!id.empty()) headers.emplace_back("Authorization", "Bearer token-" + id);
    return headers;
  }

  testsupport::RunningApp app_;
};

TEST_F(HostileJsonE2E, EveryRequestBodyRefusesHostileJSONAndChangesNothing) {
  // Setting a theme first puts known content in the preferences file, so a hostile body that
  // overwrote it would show. The two sessions give the upload and folder routes something to
  // address.
  ASSERT_EQ(send("PUT", "/v1/preferences", page(), R"({"theme":"light"})").status, 200);
  ASSERT_EQ(send("POST", "/v1/transfers/up/session", page(), sessionPayload("up", false)).status, 204);
  ASSERT_EQ(send("POST", "/v1/transfers/folder/session", page(), sessionPayload("folder", true)).status, 204);
  // Joins both statuses, both files and a mark for a started lease into one string, so a single
  // comparison covers them all. The mark comes from the log, which only grows, so a lease accepted
  // once stays visible.
  const auto snapshot = [&] {
    return send("GET", "/v1/transfers/up/status", page("up")).body +
           send("GET", "/v1/transfers/folder/status", page("folder")).body +
           readWhole(app_.configDir() + "/preferences.json") + readWhole(app_.configDir() + "/trusted-sites.json") +
           (app_.process().output().find("received a web transfer batch") == std::string::npos ? "no lease" : "lease");
  };
  // Must come after the setup requests and before the first hostile one, as it is the state that
  // the later snapshots have to equal.
  const std::string before = snapshot();

  const auto plain = [](const std::string& members) { return "{" + members + "}"; };
  // The file manifest route appears twice, because its body has two levels: once the hostile
  // member sits beside the path, once inside the nested manifest. In the second case the path is
  // valid, so the refusal must come from the manifest. The manifest routes have limit 0 and skip
  // the oversized text.
  const struct {
    std::string route;
    std::string method;
    std::string target;
    Headers headers;
    Body body;
    std::string error;  // the start of the answer's error
  } routes[] = {
      {"pairing", "POST", "/v1/pair", {{"Origin", kNewSite}, {"Content-Type", "application/json"}},
       {"site", "", plain, 4096}, "invalid pairing request"},
      {"preferences", "PUT", "/v1/preferences", page(), {"theme", "maxConcurrentTransfers", plain, 1 << 20},
       "preferences payload is not valid JSON"},
      {"session", "POST", "/v1/transfers/up/session", page(), {"token", "chunkSizeBytes", plain, 1 << 20},
       "session payload is not valid JSON"},
      {"manifest", "PUT", "/v1/transfers/up/manifest", page("up"), {"path", "size", plain, 0},
       "manifest is not valid JSON"},
      {"file manifest (its path)", "PUT", "/v1/transfers/folder/files/manifest", page("folder"),
       {"path", "", plain, 0}, "manifest is not valid JSON"},
      {"file manifest (its manifest)", "PUT", "/v1/transfers/folder/files/manifest", page("folder"),
       {"path", "size",
        [](const std::string& members) { return R"({"path":"docs/dir/f.txt","manifest":{)" + members + "}}"; }, 0},
       "manifest is not valid JSON"},
      {"lease", "POST", "/v1/leases", page(), {"label", "files", plain, 1 << 20}, "lease request is not valid JSON"},
  };
  for (const auto& route : routes) {
    for (const auto& [name, document] : hostileDocuments(route.body)) {
      const std::string what = route.route + ", " + name;
      const HttpAnswer answer = send(route.method, route.target, route.headers, document);
      // Does not stop the test, so one run shows all the documents a route wrongly accepts.
      EXPECT_EQ(answer.status, 400) << what << ": " << answer.body;
      boost::json::error_code ec;
      // With an error code the parser does not throw; a body that is not JSON gives a null value,
      // which leaves `errorText` null and fails the assertion below with the body printed.
      const auto parsed = boost::json::parse(answer.body, ec);
      const auto* errorText = parsed.is_object() ? parsed.as_object().if_contains("error") : nullptr;
      // Has to stop the test, since the pointer is dereferenced next.
      ASSERT_TRUE(errorText && errorText->is_string()) << what << ": " << answer.body;
      const std::string error(errorText->as_string());
      // The settings route names the decoder's reason after its own words.
      const bool expected = error.starts_with(route.error) ||
                            error.starts_with("could not save settings: " + route.error + ": ");
      EXPECT_TRUE(expected) << what << ": " << error;
    }
    // Compared once per route, after all its documents, so a difference names the route but not
    // the document behind it.
    EXPECT_EQ(snapshot(), before) << route.route;
  }
  // The pairing that was never asked for showed nothing and checked nothing.
  EXPECT_EQ(app_.process().output().find(kNewSite), std::string::npos);
}

TEST(HostileFilesE2E, DamagedFilesFallBackAndAreNotOverwritten) {
  // Most of the damaged texts contain this origin in readable form. Its refusal below shows that
  // nothing is salvaged from a file that is damaged elsewhere.
  const std::string approved = "https://good.example.org";
  const struct {
    std::string name;
    std::string text;  // both files hold it
  } damage[] = {
      {"garbage", "this is not JSON"},
      {"empty", ""},
      {"binary", std::string("\x00\xff\x01", 3)},
      {"cut short", "{\"sites\":[\""},
      {"nested 10,000 deep", std::string(10'000, '[') + std::string(10'000, ']')},
      {"a repeated key", "{\"sites\":[\"" + approved + "\"],\"sites\":[\"" + approved + "\"]}"},
      {"invalid UTF-8", "{\"sites\":[\"" + approved + "\"],\"theme\":\"\xff\"}"},
      {"wrong types", "{\"sites\":\"" + approved + "\",\"maxConcurrentTransfers\":\"3\"}"},
      {"numbers out of range", "{\"sites\":[1e400],\"maxConcurrentTransfers\":9223372036854775808}"},
      {"an array", "[\"" + approved + "\"]"},
  };
  for (const auto& c : damage) {
    // A fresh folder per case keeps one case's files from the next. It is declared before the
    // application, so it is destroyed after it and outlives the running process.
    testsupport::TempDir config;
    const std::string folder = config.path() + "/TamloConnect";
    std::filesystem::create_directories(folder);
    // The stream is a temporary that closes at the end of the statement, so the bytes are on file
    // before the application starts and reads them. Binary mode keeps them exactly as given, for
    // the comparison at the end.
    std::ofstream(folder + "/preferences.json", std::ios::binary) << c.text;
    std::ofstream(folder + "/trusted-sites.json", std::ios::binary) << c.text;
    // The variable names the parent folder; the application looks in `TamloConnect` below it.
    testsupport::RunningApp app({}, {{"XDG_CONFIG_HOME", config.path()}});

    // Trusted sites: a file that cannot be read trusts no site; the configured origin still works.
    const auto health = [&](const std::string& origin) {
      return testsupport::httpRequest(app.port(), "GET", "/v1/health", {{"Origin", origin}})->status;
    };
    EXPECT_EQ(health(approved), 403) << c.name;
    EXPECT_EQ(health(kPortalOrigin), 200) << c.name;

    // Preferences: reading reports the damage, a change is refused, the file is kept.
    const Headers page = {{"Origin", kPortalOrigin}, {"Content-Type", "application/json"}};
    const auto read = testsupport::httpRequest(app.port(), "GET", "/v1/preferences", page);
    EXPECT_EQ(read->status, 500) << c.name;
    EXPECT_NE(read->body.find("could not load settings: parse preferences: "), std::string::npos) << read->body;
    // The body is valid, so the 400 comes from the stored file: a change cannot be merged into
    // settings that do not parse.
    EXPECT_EQ(testsupport::httpRequest(app.port(), "PUT", "/v1/preferences", page, R"({"theme":"dark"})")->status, 400)
        << c.name;
    // Work still starts, with the built-in queue.
    EXPECT_EQ(testsupport::httpRequest(app.port(), "POST", "/v1/leases", page, "{}")->status, 200) << c.name;
    // The message is waited for, up to five seconds, because the output may arrive after the
    // answer to the request.
    EXPECT_TRUE(app.process().waitForOutput("could not read its preferences", std::chrono::seconds(5))) << c.name;

    // The application is stopped before the files are compared, so a write made during shutdown
    // would be caught as well.
    EXPECT_EQ(app.stop(), 0) << c.name << ": " << app.process().errors();
    EXPECT_EQ(readWhole(folder + "/preferences.json"), c.text) << c.name;
    EXPECT_EQ(readWhole(folder + "/trusted-sites.json"), c.text) << c.name;
  }
}

// The counterpart of the test above, with the same file names, folder and variable but valid
// content. It shows that the 403 and 500 there come from the damage and not from files the
// application never found.
TEST(HostileFilesE2E, TheSameFilesIntactAreRead) {
  testsupport::TempDir config;
  const std::string folder = config.path() + "/TamloConnect";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/preferences.json") << R"({"theme":"dark"})";
  std::ofstream(folder + "/trusted-sites.json") << R"({"sites":["https://good.example.org"]})";
  testsupport::RunningApp app({}, {{"XDG_CONFIG_HOME", config.path()}});
  // The same origin that gets a 403 from the damaged files is accepted here, since the list naming
  // it can be read.
  EXPECT_EQ(testsupport::httpRequest(app.port(), "GET", "/v1/health", {{"Origin", "https://good.example.org"}})->status,
            200);
  const auto read = testsupport::httpRequest(app.port(), "GET", "/v1/preferences", {{"Origin", kPortalOrigin}});
  EXPECT_EQ(read->status, 200);
  EXPECT_NE(read->body.find(R"("theme":"dark")"), std::string::npos) << read->body;
}

}  // namespace
