/*
 * Checks with tables of cases how origins are parsed and which sites an approved site covers.
 * Accepted origins are parsed and printed again, so those rows test parseSite and String together.
 * Refused ones are compared by their full error text, which also shows which rule turned them
 * away. The covering cases build their sites directly, without the parser.
 */
#include "agent/internal/connectbridge/site.h"

#include <gtest/gtest.h>

namespace connectbridge {
namespace {

// The rows cover letter case, outer spaces, a lone "/", the trailing dot and default ports. Port
// 8443 and port 5173 must survive, since only a scheme's own default is dropped.
TEST(ParseSite, AcceptsOriginsAndNormalizesThem) {
  const struct {
    std::string text;
    std::string site;
  } cases[] = {
      {"https://Portal.Example.com", "https://portal.example.com"},
      {"  https://portal.example.com/  ", "https://portal.example.com"},
      {"https://portal.example.com:443", "https://portal.example.com"},
      {"https://portal.example.com:8443", "https://portal.example.com:8443"},
      {"https://example.com.", "https://example.com"},
      {"HTTP://localhost:80", "http://localhost"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://app.localhost", "http://app.localhost"},
  };
  for (const auto& c : cases) {
    auto parsed = parseSite(c.text);
    // Must be an ASSERT: the next line dereferences the result, which holds a site only on
    // success.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->String(), c.site);
  }
}

// The expected texts repeat the input untrimmed and escaped: the row with a quote and a final
// newline shows both as escapes, although the newline is trimmed before parsing.
TEST(ParseSite, RefusesWithTheQuotedText) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"portal.example.com", "\"portal.example.com\" is not an origin"},
      {"https://", "\"https://\" is not an origin"},
      {"https://user@portal.example.com", "\"https://user@portal.example.com\" is not an origin"},
      {"https://portal.example.com/path", "\"https://portal.example.com/path\" is not an origin"},
      {"https://portal.example.com?q=1", "\"https://portal.example.com?q=1\" is not an origin"},
      {"https://portal.example.com:abc", "\"https://portal.example.com:abc\" is not an origin"},
      {"https://por tal.example.com", "\"https://por tal.example.com\" is not an origin"},
      {"null", "\"null\" is not an origin"},
      {"http://portal.example.com", "\"http://portal.example.com\" must use https"},
      {"ftp://portal.example.com", "\"ftp://portal.example.com\" must use https"},
      {"https://192.0.2.1", "\"https://192.0.2.1\" is an IP address, not a site"},
      {"https://[::1]:8443", "\"https://[::1]:8443\" is an IP address, not a site"},
      {"https://intranet", "\"https://intranet\" is not a full domain name"},
      {"https://bad\"quote.com\n", "\"https://bad\\\"quote.com\\n\" is not an origin"},
      // Empty labels: "a.b.." printed as "https://a.b." and read back as a.b, a wider site.
      {"https://example.com..", "\"https://example.com..\" is not an origin"},
      {"https://.example.com", "\"https://.example.com\" is not an origin"},
      {"https://portal..example.com", "\"https://portal..example.com\" is not an origin"},
      {"https://.", "\"https://.\" is not an origin"},
  };
  for (const auto& c : cases) {
    auto parsed = parseSite(c.text);
    // Stops before error() is read from a result that holds a site.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// Covering runs one way: "portal.example.com" lies under the approved site, while its parent "com"
// does not. Another port or scheme is refused even for the same host.
TEST(Site, CoversItselfAndSubdomainsOnly) {
  const site approved{"https", "example.com", ""};
  const struct {
    site candidate;
    bool covered;
  } cases[] = {
      {{"https", "example.com", ""}, true},
      {{"https", "portal.example.com", ""}, true},
      {{"https", "a.b.example.com", ""}, true},
      {{"https", "badexample.com", ""}, false},
      {{"https", "com", ""}, false},
      {{"https", "example.com", "8443"}, false},
      {{"http", "example.com", ""}, false},
  };
  // The printed candidate tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(approved.covers(c.candidate), c.covered) << c.candidate.String();
}

}  // namespace
}  // namespace connectbridge
