/*
 * Runs fetchUpdateManifest against a real HTTP server on loopback, so redirects, status codes, the
 * size limit and JSON decoding are exercised together. Each test starts its own UpdateTestServer,
 * puts answers at paths, fetches through server.url() and checks either the decoded entries or the
 * error text. An answer must be put before the fetch, since a path without one gets a 404. No
 * state passes from one test to the next.
 */
#include "agent/internal/install/update_manifest.h"

#include <gtest/gtest.h>

#include "agent/internal/install/update_test_server.h"

namespace install {
namespace {

// Starts with "/" because url() writes the path straight after the port.
constexpr std::string_view kPath = "/downloads/tamlo-connect-version.json";

// Key names match in any case and unknown keys such as "signed" and "channel" are skipped, while
// values stay as written: "AB" is not lowered and the relative "q.dmg" is not resolved at this
// stage.
TEST(FetchUpdateManifest, ReadsEveryPlatformsEntryWithoutRegardToCase) {
  UpdateTestServer server;
  server.put(std::string(kPath), {.body = R"({
    "MacOS": {"Version": "20250101120000-abcdef0", "URL": "q.dmg", "SHA256": "AB"},
    "windows": {"version": "20250101120000-abcdef0", "url": "q.msi", "sha256": "cd", "signed": true},
    "LINUX": {"version": "20250202120000-1234567", "url": "https://dl.example.com/q.tar.gz", "sha256": "ef"},
    "channel": "stable"
  })"});

  auto manifest = fetchUpdateManifest(base::Context::background(), server.url(kPath));

  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_TRUE(manifest->macos);
  EXPECT_EQ(manifest->macos->version, "20250101120000-abcdef0");
  EXPECT_EQ(manifest->macos->url, "q.dmg");
  EXPECT_EQ(manifest->macos->sha256, "AB");
  ASSERT_TRUE(manifest->windows);
  EXPECT_EQ(manifest->windows->url, "q.msi");
  ASSERT_TRUE(manifest->linuxArtifact);
  EXPECT_EQ(manifest->linuxArtifact->version, "20250202120000-1234567");
  EXPECT_EQ(manifest->linuxArtifact->url, "https://dl.example.com/q.tar.gz");
  EXPECT_EQ(manifest->linuxArtifact->sha256, "ef");
}

TEST(FetchUpdateManifest, FollowsRedirects) {
  UpdateTestServer server;
  server.redirect(std::string(kPath), "/elsewhere/manifest.json");
  server.put("/elsewhere/manifest.json", {.body = R"({"linux": {"version": "20250101", "url": "x", "sha256": "y"}})"});

  auto manifest = fetchUpdateManifest(base::Context::background(), server.url(kPath));

  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_TRUE(manifest->linuxArtifact);
  EXPECT_EQ(manifest->linuxArtifact->version, "20250101");
  // The count shows that the entry came from the redirect's target, asked for once.
  EXPECT_EQ(server.requests("/elsewhere/manifest.json"), 1);
}

// The limit cuts the body before parsing, so text after the first value does no harm, but a value
// that crosses the limit is lost.
TEST(FetchUpdateManifest, ReadsOnlyTheFirstValueOfTheFirstMebibyte) {
  const std::string entry = R"({"macos": {"version": "20250101", "url": "x.dmg", "sha256": "y"}})";
  // A manifest of exactly `size` bytes, padded inside a string.
  const auto manifestOf = [&](std::size_t size) {
    // The head is 9 bytes and the tail 67, because substr(1) drops the entry's own "{" to join it
    // to the outer object. A size of 1048576 thus gets 1048500 spaces. The size must be at least
    // 76, or the unsigned subtraction wraps round.
    const std::string head = R"({"pad": ")";
    const std::string tail = "\", " + entry.substr(1);
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
  };
  const struct {
    std::string name;
    std::string body;
    bool read;
  } cases[] = {
      {"a value followed by more text", entry + "\n{\"macos\": null} and then some", true},
      {"a value followed by more than a mebibyte", entry + std::string(2 << 20, 'x'), true},
      {"a value ending at the last byte of the first mebibyte", manifestOf(kMaxUpdateManifestBytes), true},
      {"a value ending one byte later", manifestOf(kMaxUpdateManifestBytes + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateTestServer server;
    server.put(std::string(kPath), {.body = c.body});

    auto manifest = fetchUpdateManifest(base::Context::background(), server.url(kPath));

    if (c.read) {
      ASSERT_TRUE(manifest) << manifest.error().message();
      EXPECT_TRUE(manifest->macos);
    } else {
      ASSERT_FALSE(manifest);
      // The byte cut off is the closing "}", so firstValue finds no complete value and passes on
      // the whole cut body, which the decoder then reports as ending too soon.
      EXPECT_EQ(manifest.error().message(), "decode update manifest: unexpected end of JSON input");
    }
  }
}

// The status is judged before the body: the 203 answer carries a "macos" key, yet its error names
// the status. An entry that is null counts as absent, so three nulls end in the same error as no
// entries.
TEST(FetchUpdateManifest, RefusesWhatIsNoManifest) {
  UpdateTestServer server;
  const struct {
    std::string name;
    UpdateTestServer::Answer answer;
    std::string error;  // "{url}" stands for the manifest's address
  } cases[] = {
      {"not found", {.status = 404, .body = "{}"}, "unexpected status 404 fetching {url}"},
      {"another success", {.status = 203, .body = R"({"macos": {}})"}, "unexpected status 203 fetching {url}"},
      {"not JSON", {.body = "<html>maintenance</html>"}, "decode update manifest: invalid character '<' at offset 0"},
      {"empty", {.body = ""}, "decode update manifest: unexpected end of JSON input"},
      {"a list", {.body = "[]"}, "decode update manifest: json: cannot unmarshal array into value of type object"},
      {"an entry of the wrong type", {.body = R"({"macos": "20250101"})"}, "decode update manifest: "},
      {"no entries", {.body = R"({"channel": "stable"})"}, "update manifest has no platform entries at all"},
      {"only empty entries",
       {.body = R"({"macos": null, "Windows": null, "linux": null})"},
       "update manifest has no platform entries at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the array, so the subtraction gives the case's index:
    // "not found" is served at "/0/tamlo-connect-version.json". A copy in its place would break
    // this. Separate paths let all cases share one server.
    const std::string path = "/" + std::to_string(&c - cases) + "/tamlo-connect-version.json";
    server.put(path, c.answer);
    const std::string url = server.url(path);

    auto manifest = fetchUpdateManifest(base::Context::background(), url);

    ASSERT_FALSE(manifest);
    std::string error = c.error;
    // The address holds a port known only at run time, so it is filled in here; 5 is the length of
    // "{url}". Texts without it stay as they are.
    if (const auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, url);
    // Compares the start only, because the case of the wrong type lists just the prefix and leaves
    // the decoder's wording open.
    EXPECT_TRUE(manifest.error().message().starts_with(error)) << manifest.error().message();
  }
}

// The context is cancelled before the call, so the fetch fails without an answer. The whole
// message is compared to show that fetchUpdateManifest adds no prefix of its own to a request's
// error.
TEST(FetchUpdateManifest, PassesOnTheRequestsOwnFailure) {
  UpdateTestServer server;
  const std::string url = server.url(kPath);
  base::Context cancelled = base::withCancel(base::Context::background());
  cancelled.cancel();

  auto manifest = fetchUpdateManifest(cancelled, url);

  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "GET \"" + url + "\": context canceled");
}

}  // namespace
}  // namespace install
