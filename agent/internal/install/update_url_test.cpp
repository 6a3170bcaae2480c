/*
 * Checks the address functions with tables of inputs and expected results, without any network.
 * Successful results are compared in full, while parse errors are compared only up to the reason,
 * whose wording belongs to libcurl. Most loops stop at a case whose result is of the wrong kind,
 * because reading the value or error after that would make no sense.
 */
#include "agent/internal/install/update_url.h"

#include <gtest/gtest.h>

namespace install {
namespace {

TEST(UpdateManifestURL, PrefersTheBuildsBaseAddressThenTheSite) {
  const struct {
    std::string_view updateBase;
    std::string_view site;
    std::string_view url;
  } cases[] = {
      {"https://updates.example.com/quorin", "https://files.example.org",
       "https://updates.example.com/quorin/tamlo-connect-version.json"},
      {"  https://updates.example.com/quorin//\n", "", "https://updates.example.com/quorin/tamlo-connect-version.json"},
      {"https://updates.example.com", "", "https://updates.example.com/tamlo-connect-version.json"},
      // The manifest sits at the root of the site, whatever page the site address names.
      {"", "https://files.example.org", "https://files.example.org/downloads/tamlo-connect-version.json"},
      {" \t", "https://files.example.org/portal/team/",
       "https://files.example.org/downloads/tamlo-connect-version.json"},
      {"", "http://127.0.0.1:8443/", "http://127.0.0.1:8443/downloads/tamlo-connect-version.json"},
  };
  for (const auto& c : cases) {
    auto url = updateManifestURL(c.updateBase, c.site);
    // A failed ASSERT leaves the whole test, so the value is never read from an error; the EXPECT
    // below lets the remaining cases run.
    ASSERT_TRUE(url) << c.updateBase << " / " << c.site << ": " << url.error().message();
    EXPECT_EQ(*url, c.url) << c.updateBase << " / " << c.site;
  }
}

TEST(UpdateManifestURL, NeedsABaseAddressOrASite) {
  // The base " " is trimmed to nothing, so the outcome rests on the site, which may be empty or
  // merely blank.
  for (const std::string_view site : {"", "  \n"}) {
    auto url = updateManifestURL(" ", site);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), "no Quorin site paired yet");
  }
  // A site that is present but has no scheme gets past the blank check and fails in the parser,
  // with a different error.
  auto unparsable = updateManifestURL("", "files.example.org");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().message().starts_with("parse web origin: \"files.example.org\": "))
      << unparsable.error().message();
}

TEST(ResolveUpdateURL, ResolvesTheReferenceAgainstTheBase) {
  // The base is a file's address, as when a manifest's relative url is resolved, so bare names
  // land in "/quorin/stable/". From there "../x" gives "/quorin/x", and "../../../../x", which
  // climbs further than the two folders, stops at the root.
  const std::string manifest = "https://dl.example.com/quorin/stable/tamlo-connect-version.json";
  const struct {
    std::string base;
    std::string reference;
    std::string url;
  } cases[] = {
      {manifest, "tamlo-connect-20250101120000.dmg",
       "https://dl.example.com/quorin/stable/tamlo-connect-20250101120000.dmg"},
      {manifest, "builds/x.dmg?sig=ab#top", "https://dl.example.com/quorin/stable/builds/x.dmg?sig=ab#top"},
      {manifest, "/downloads/x.dmg", "https://dl.example.com/downloads/x.dmg"},
      {manifest, "../x", "https://dl.example.com/quorin/x"},
      {manifest, "../../../../x", "https://dl.example.com/x"},
      {manifest, "./a/../b.pkg", "https://dl.example.com/quorin/stable/b.pkg"},
      {manifest, "https://cdn.example.net/q/x.dmg", "https://cdn.example.net/q/x.dmg"},
      {manifest, "//cdn.example.net/x.dmg", "https://cdn.example.net/x.dmg"},
      {manifest, "Quorin Setup.dmg", "https://dl.example.com/quorin/stable/Quorin%20Setup.dmg"},
      // The base loses its trailing "/" first, so its last segment counts as a file.
      {"https://dl.example.com/quorin/", "x.dmg", "https://dl.example.com/x.dmg"},
      {"https://files.example.org/portal/team/", "/downloads/tamlo-connect-version.json",
       "https://files.example.org/downloads/tamlo-connect-version.json"},
      {"http://127.0.0.1:8443", "/downloads/tamlo-connect-version.json",
       "http://127.0.0.1:8443/downloads/tamlo-connect-version.json"},
  };
  for (const auto& c : cases) {
    auto url = resolveUpdateURL(c.base, c.reference);
    ASSERT_TRUE(url) << c.base << " + " << c.reference << ": " << url.error().message();
    EXPECT_EQ(*url, c.url) << c.base << " + " << c.reference;
  }
}

TEST(ResolveUpdateURL, NamesWhichSideDidNotParse) {
  const struct {
    std::string base;
    std::string reference;
    std::string prefix;
  } cases[] = {
      {"", "x.dmg", "parse web origin: \"\": "},
      {"dl.example.com/quorin", "x.dmg", "parse web origin: \"dl.example.com/quorin\": "},
      {"https://[::1/quorin", "x.dmg", "parse web origin: \"https://[::1/quorin\": "},
      {"https://dl.example.com:99999/", "x.dmg", "parse web origin: \"https://dl.example.com:99999\": "},
      {"https://dl.example.com/", "http://[::1/x.dmg", "parse update artifact path: \"http://[::1/x.dmg\": "},
      {"https://dl.example.com/", "x\n.dmg", "parse update artifact path: \"x\\n.dmg\": "},
      {"https://dl.example.com/", "mailto:someone@example.com",
       "parse update artifact path: \"mailto:someone@example.com\": "},
  };
  for (const auto& c : cases) {
    auto url = resolveUpdateURL(c.base, c.reference);
    // The streamed text is evaluated only when the assertion fails, which is when a value exists
    // to be read.
    ASSERT_FALSE(url) << c.base << " + " << c.reference << " gave " << *url;
    EXPECT_TRUE(url.error().message().starts_with(c.prefix)) << url.error().message();
    // Something must follow the prefix, so the reason is required without fixing its words.
    EXPECT_GT(url.error().message().size(), c.prefix.size()) << "no reason given";
  }
}

// Query and fragment play no part: "x.pkg?name=y.zip#z.exe" gives ".pkg". Letter case is kept, so
// a caller comparing extensions has to allow for ".DMG". Decoding comes before the search for the
// dot, which turns "x.dm%67" into "x.dmg", while "%00" fails to decode and gives "". A name ending
// in a dot yields "." and not "".
TEST(UpdateURLExtension, TakesTheLastSegmentsExtension) {
  const struct {
    std::string_view address;
    std::string_view extension;
  } cases[] = {
      {"https://dl.example.com/q/tamlo-connect.dmg", ".dmg"},
      {"https://dl.example.com/q/tamlo-connect.DMG", ".DMG"},
      {"https://dl.example.com/q/tamlo-connect.tar.gz", ".gz"},
      {"https://dl.example.com/q/x.pkg?name=y.zip#z.exe", ".pkg"},
      {"https://dl.example.com/q/installer", ""},
      {"https://dl.example.com/", ""},
      {"https://dl.example.com", ""},
      {"https://dl.example.com/v1.2/installer", ""},  // a dot of a folder is not the file's
      {"https://dl.example.com/q/x.dm%67", ".dmg"},
      {"https://dl.example.com/q/x.a%2Fb", ""},  // an encoded "/" still ends the name
      {"https://dl.example.com/q/x.a%00b", ""},
      {"https://dl.example.com/q/x.", "."},
      {"not an address.dmg", ""},
  };
  // Uses EXPECT alone, so one run reports each address that gives the wrong extension.
  for (const auto& c : cases) EXPECT_EQ(updateURLExtension(c.address), c.extension) << c.address;
}

}  // namespace
}  // namespace install
