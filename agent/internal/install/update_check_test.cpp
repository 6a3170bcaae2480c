/*
 * Runs checkForUpdate against a local HTTP server and a fake installer, and compares the outcome
 * as JSON text, or field by field where only part of it matters. A case publishes a manifest and
 * an installer, fills an UpdateEnvironment, runs one check and then looks at the result, the
 * requests the server counted, the installer's calls and the files left in the temporary folder.
 * The server has to be running before the manifest or the expected message is finished, because
 * its address goes into them. The environment's launcher points back into the FakeInstaller, which
 * therefore has to live until the check returns.
 */
#include "agent/internal/install/update_check.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/install/update_test_server.h"
#include "tests/support/files.h"
#include "tests/support/scripted_http_server.h"

namespace install {
namespace {

using namespace std::chrono_literals;

// Only the 14 digits before the dash decide which build is newer: "20250301120000-9999999" counts
// as the same age as this one, since what follows the dash is not compared.
constexpr std::string_view kOwnVersion = "20250301120000-abcdef0";
constexpr std::string_view kNewerVersion = "20250401093000-1234567";
constexpr std::string_view kManifestPath = "/downloads/tamlo-connect-version.json";

// The doubled braces come out of fmt as single ones. The arguments go in without JSON escaping, so
// a caller who wants a tab inside the value passes a backslash and a "t", which the JSON parser
// then turns into the tab.
std::string entry(std::string_view version, std::string_view url, std::string_view sha256) {
  return fmt::format(R"({{"version": "{}", "url": "{}", "sha256": "{}"}})", version, url, sha256);
}

// Comparing the encoded text checks all four fields at once and prints a readable difference. An
// empty version or message shows as a missing key.
std::string encoded(const UpdateCheckResult& result) { return base::json::encode(result).value(); }

// Stands in for the platform's installer: remembers what it was given, as it was at the call.
class FakeInstaller {
 public:
  // A copy of the file's contents and mode taken during the call, so the expectations hold for the
  // moment the installer was started and not for some later state of the file.
  struct Call {
    std::string path;
    std::string bytes;
    unsigned mode = 0;
  };

  // Returned as it stands, also to checks made for Linux: seeing this macOS status in their result
  // shows that the check passes the launcher's status and message through. A test can assign a
  // failure here instead.
  base::Result<InstallerOutcome> answer = InstallerOutcome{"launched-macos-installer", "Installing the update."};

  // The returned function holds a pointer to this object, so the object must stay where it is
  // while the function is in use. `answer` is read at the call, which lets a test change it after
  // the launcher has been handed over.
  InstallerLauncher launcher() {
    return [this](const std::string& path) {
      // Zeroed first, so that a file that cannot be examined is recorded with mode 0 and fails the
      // comparison with 0700.
      struct stat info {};
      ::stat(path.c_str(), &info);
      // The mask drops the file type and keeps the permission bits, so a regular file with mode
      // 0100700 is recorded as 0700. A file that cannot be read is recorded as empty.
      calls.push_back({path, base::readFile(path).value_or(""), static_cast<unsigned>(info.st_mode & 07777)});
      return answer;
    };
  }

  std::vector<Call> calls;
};

TEST(UpdateCheckResult, WritesItsKeysInOrderLeavingOutAnEmptyVersionAndMessage) {
  const struct {
    UpdateCheckResult result;
    std::string json;
  } cases[] = {
      {{.updateAvailable = true, .version = "20250401", .status = "error", .message = "a <b>"},
       R"({"updateAvailable":true,"version":"20250401","status":"error","message":"a \u003cb\u003e"})"},
      {{.version = "20250301", .status = "up-to-date"},
       R"({"updateAvailable":false,"version":"20250301","status":"up-to-date"})"},
      {{.status = "error", .message = "m"}, R"({"updateAvailable":false,"status":"error","message":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.result), c.json);
}

TEST(CheckForUpdate, InstallsANewerBuildFromWhereTheManifestPointsTo) {
  const std::string installer = testsupport::bytesOf(200000, 1);
  std::string upperDigest = sha256Hex(installer);
  // The digest from the server's side is lower case; giving it in capitals makes the test depend
  // on the comparison ignoring case.
  std::ranges::transform(upperDigest, upperDigest.begin(), [](char c) { return std::toupper(c); });
  // The first and last cases leave the base address empty, so the site is asked; the path of the
  // site is dropped, and "/portal/team/" still leads to kManifestPath. The middle case gives both,
  // and the base address wins with its path kept.
  const struct {
    std::string name;
    std::string updateBase;    // "{server}" stands for the server's address
    std::string site;          // likewise
    std::string manifestPath;  // where the manifest is asked for
    // The bare artifact name is resolved against the address that was asked for and not the one
    // redirected to: with the manifest at /cdn/manifest-v2.json, the installer is still fetched
    // from /downloads/.
    std::string redirectedTo;  // where it then is, when elsewhere
    std::string artifactURL;   // as the manifest gives it
    std::string artifactPath;  // where the installer is then asked for
  } cases[] = {
      {"a bare name beside the site's manifest, which is behind a redirect", "", "{server}/portal/team/",
       std::string(kManifestPath), "/cdn/manifest-v2.json", "tamlo-connect.tar.gz", "/downloads/tamlo-connect.tar.gz"},
      {"an absolute path from the build's base address", "{server}/updates/stable/", "{server}/portal/",
       "/updates/stable/tamlo-connect-version.json", "", "/builds/tamlo-connect.tar.gz",
       "/builds/tamlo-connect.tar.gz"},
      {"a full address", "", "{server}", std::string(kManifestPath), "", "{server}/elsewhere/q.tar.gz",
       "/elsewhere/q.tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolderForDownloads temp;
    UpdateTestServer server;
    // Fills in the address of this case's server; 8 is the length of "{server}". Text without the
    // placeholder, such as a bare file name, comes back unchanged.
    const auto onServer = [&](std::string text) {
      if (const auto at = text.find("{server}"); at != std::string::npos) text.replace(at, 8, server.url(""));
      return text;
    };
    // The space before the digest and the escaped tab after it have to be trimmed before the
    // comparison, or the download would be refused.
    const std::string manifest =
        R"({"linux": )" + entry(kNewerVersion, onServer(c.artifactURL), " " + upperDigest + "\\t") + "}";
    if (c.redirectedTo.empty()) {
      server.put(c.manifestPath, {.body = manifest});
    } else {
      // The manifest itself is published only at the target, so the check can succeed only by
      // following the redirect.
      server.redirect(c.manifestPath, c.redirectedTo);
      server.put(c.redirectedTo, {.body = manifest});
    }
    server.put(c.artifactPath, {.body = installer});
    FakeInstaller fake;
    bool askedAboutTransfers = false;
    // The platform is set explicitly so that the "linux" entry is the one used on whichever system
    // the test is built.
    const UpdateEnvironment environment{.ownVersion = std::string(kOwnVersion),
                                        .updateBase = onServer(c.updateBase),
                                        .platform = Platform::Linux,
                                        .transfersInProgress =
                                            [&] {
                                              // An answer of false gives the same result as not
                                              // asking at all, so the call itself has to be
                                              // recorded.
                                              askedAboutTransfers = true;
                                              return false;
                                            },
                                        .launchInstaller = fake.launcher()};

    const UpdateCheckResult result = checkForUpdate(base::Context::background(), environment, onServer(c.site));

    EXPECT_EQ(encoded(result),
              R"({"updateAvailable":true,"version":"20250401093000-1234567","status":"launched-macos-installer",)"
              R"("message":"Installing the update."})");
    EXPECT_TRUE(askedAboutTransfers);
    EXPECT_EQ(server.requests(c.artifactPath), 1);
    // An assertion that ends the test, because the lines below index the first call.
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(std::filesystem::path(fake.calls[0].path).parent_path().string(), temp.path());
    // Only the last part of "tamlo-connect.tar.gz" is carried over as the extension, hence ".gz"
    // and not ".tar.gz".
    EXPECT_TRUE(fake.calls[0].path.ends_with(".gz")) << fake.calls[0].path;
    EXPECT_EQ(fake.calls[0].bytes, installer);
    // Recorded during the call, so this also shows that the mode was set before the installer was
    // started.
    EXPECT_EQ(fake.calls[0].mode, 0700u);
    // The installer may still be reading it: the verified file stays.
    EXPECT_TRUE(std::filesystem::exists(fake.calls[0].path));
  }
}

TEST(CheckForUpdate, EveryWayOutGivesItsOwnResult) {
  const std::string installer = "the new build";
  const std::string digest = sha256Hex(installer);
  // The manifest for cases that go wrong after it has been read. Its bare "q.tar.gz" resolves to
  // /downloads/q.tar.gz, which the loop below publishes with a body that fits the digest.
  const std::string newer = R"({"linux": )" + entry(kNewerVersion, "q.tar.gz", digest) + "}";
  const auto linuxEntry = [](std::string_view version, std::string_view url, std::string_view sha256) {
    return R"({"linux": )" + entry(version, url, sha256) + "}";
  };
  const std::string own(kOwnVersion);
  const std::string next(kNewerVersion);
  // An entry lacking its version, address or digest is treated like an absent one, and the result
  // names no version at all. The up-to-date result below carries this build's own version instead.
  const UpdateCheckResult noArtifact{.status = "no-artifact-published",
                                     .message = "No update information is published for this platform yet."};
  const UpdateCheckResult upToDate{.version = own, .status = "up-to-date"};
  // From the moment a newer version is known, a failure still reports it as available with its
  // number. A failure to get or read the manifest has neither to report.
  const auto failedNewer = [&](std::string message) {
    return UpdateCheckResult{.updateAvailable = true, .version = next, .status = "error", .message = message};
  };
  // The counts default to zero, so a case spells them out only if it gets as far as downloading
  // from /downloads/q.tar.gz.
  struct Case {
    std::string name;
    UpdateTestServer::Answer manifest;
    // Changes the environment or the fake installer for one case; left empty when the usual ones
    // will do.
    std::function<void(UpdateEnvironment&, FakeInstaller&)> setUp;
    UpdateCheckResult result;  // "{server}" in the message stands for the server's address
    int downloads = 0;
    int installerCalls = 0;
    int keptFiles = 0;  // verified downloads stay, whatever the installer made of them
  };
  // The order follows the check: manifest, platform entry, version, transfers or package manager,
  // address, download, start. The three counts show how far each got. A wrong digest gives 1, 0, 0
  // because the file is removed again, while an installer that fails to start gives 1, 1, 1
  // because the verified file is kept. The missing installer is asked for under another path, so
  // its count stays 0.
  const Case cases[] = {
      {"a manifest that cannot be found",
       {.status = 500, .body = "oops"},
       {},
       {.status = "error",
        .message = "Could not check for updates: unexpected status 500 fetching "
                   "{server}/downloads/tamlo-connect-version.json"}},
      {"a manifest without any entries",
       {.body = R"({"beta": {}})"},
       {},
       {.status = "error", .message = "Could not check for updates: update manifest has no platform entries at all"}},
      {"no entry for this platform",
       {.body = R"({"macos": )" + entry(kNewerVersion, "q.dmg", digest) + R"(, "windows": )" +
                entry(kNewerVersion, "q.msi", digest) + "}"},
       {},
       noArtifact},
      {"this platform's entry without a digest",
       {.body = linuxEntry(kNewerVersion, "q.tar.gz", " \\t")},
       {},
       noArtifact},
      {"this platform's entry without an address", {.body = linuxEntry(kNewerVersion, " ", digest)}, {}, noArtifact},
      {"this platform's entry without a version", {.body = linuxEntry("", "q.tar.gz", digest)}, {}, noArtifact},
      {"another platform's entry on macOS",
       {.body = newer},
       [](UpdateEnvironment& e, FakeInstaller&) { e.platform = Platform::MacOS; },
       noArtifact},
      {"the same second with another revision code",
       {.body = linuxEntry("20250301120000-9999999", "q.tar.gz", digest)},
       {},
       upToDate},
      {"an older build", {.body = linuxEntry("20250228235959-1234567", "q.tar.gz", digest)}, {}, upToDate},
      {"a version of another form", {.body = linuxEntry("2.0.1", "q.tar.gz", digest)}, {}, upToDate},
      {"this build of unknown age",
       {.body = newer},
       [](UpdateEnvironment& e, FakeInstaller&) { e.ownVersion = "dev"; },
       {.version = "dev", .status = "up-to-date"}},
      {"transfers in progress",
       {.body = newer},
       [](UpdateEnvironment& e, FakeInstaller&) { e.transfersInProgress = [] { return true; }; },
       failedNewer("A newer Quorin Rededez is available. Finish or cancel the transfers in progress, then check "
                   "again to install it.")},
      {"installed by a package manager",
       {.body = newer},
       [](UpdateEnvironment& e, FakeInstaller&) {
         // Both conditions hold at once on purpose: the result must be the package manager's
         // message, so transfers in progress do not matter when this program would not install the
         // update itself.
         e.packageManager = "apt";
         e.transfersInProgress = [] { return true; };
       },
       {.updateAvailable = true,
        .version = next,
        .status = "unsupported-platform",
        .message = "A newer Quorin Rededez is available. It was installed with apt - update it there."}},
      {"installed by a package manager and up to date",
       {.body = linuxEntry(kOwnVersion, "q.tar.gz", digest)},
       [](UpdateEnvironment& e, FakeInstaller&) { e.packageManager = "dnf"; },
       upToDate},
      {"an address that does not parse",
       {.body = linuxEntry(kNewerVersion, "http://[::1/q.tar.gz", digest)},
       {},
       failedNewer("Could not resolve the update download URL: parse update artifact path: "
                   "\"http://[::1/q.tar.gz\": Bad IPv6 address")},
      {"an installer that is not there",
       {.body = linuxEntry(kNewerVersion, "missing.tar.gz", digest)},
       {},
       failedNewer("Could not download the update: unexpected status 404 downloading "
                   "{server}/downloads/missing.tar.gz")},
      {"an installer of another digest",
       {.body = linuxEntry(kNewerVersion, "q.tar.gz", sha256Hex("the old build"))},
       {},
       failedNewer("Could not download the update: downloaded installer checksum " + digest +
                   " does not match the manifest's " + sha256Hex("the old build")),
       1},
      {"an installer that does not start",
       {.body = newer},
       [](UpdateEnvironment&, FakeInstaller& f) { f.answer = base::fail("hdiutil: attach failed"); },
       failedNewer("Downloaded the update but could not start the installer: hdiutil: attach failed"),
       1,
       1,
       1},
      {"no installer for this platform",
       {.body = newer},
       [](UpdateEnvironment& e, FakeInstaller&) { e.launchInstaller = nullptr; },
       failedNewer("Downloaded the update but could not start the installer: no installer for this platform"),
       1,
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolderForDownloads temp;
    UpdateTestServer server;
    server.put(std::string(kManifestPath), c.manifest);
    // Published for each case, also those that must stop earlier, so a check that went too far
    // would get a real download and show up in the counts.
    server.put("/downloads/q.tar.gz", {.body = installer});
    FakeInstaller fake;
    UpdateEnvironment environment{.ownVersion = own,
                                  .platform = Platform::Linux,
                                  .transfersInProgress = [] { return false; },
                                  .launchInstaller = fake.launcher()};
    // Runs after the usual values are in place so that it can override them. Calling an empty
    // std::function would throw, hence the test.
    if (c.setUp) c.setUp(environment, fake);

    const UpdateCheckResult result = checkForUpdate(base::Context::background(), environment, server.url("/"));

    // The table is constant and the server's address differs from case to case, so the placeholder
    // is filled in on a copy.
    UpdateCheckResult expected = c.result;
    if (const auto at = expected.message.find("{server}"); at != std::string::npos) {
      expected.message.replace(at, 8, server.url(""));
    }
    EXPECT_EQ(encoded(result), encoded(expected));
    // Exactly one request, also after the status 500: the check does not try the manifest again.
    EXPECT_EQ(server.requests(std::string(kManifestPath)), 1);
    EXPECT_EQ(server.requests("/downloads/q.tar.gz"), c.downloads);
    EXPECT_EQ(fake.calls.size(), static_cast<std::size_t>(c.installerCalls));
    // Counts whatever is left in the folder, so a partial or refused download would be noticed
    // here too.
    EXPECT_EQ(namesIn(temp.path()).size(), static_cast<std::size_t>(c.keptFiles));
  }
}

TEST(CheckForUpdate, WithoutASiteOrABaseAddressAsksNobody) {
  // White space alone counts as no address, both for the site and for the base address of two
  // spaces below.
  for (const std::string_view site : {"", " \n"}) {
    FakeInstaller fake;
    const UpdateEnvironment environment{.ownVersion = std::string(kOwnVersion),
                                        .updateBase = "  ",
                                        .transfersInProgress = [] { return false; },
                                        .launchInstaller = fake.launcher()};

    const UpdateCheckResult result = checkForUpdate(base::Context::background(), environment, site);

    EXPECT_EQ(
        encoded(result),
        R"({"updateAvailable":false,"status":"error","message":"Quorin Rededez checks for updates on the Quorin )"
        R"(site it is connected to. Upload or download something from your Quorin site first, then check again."})");
  }
}

TEST(CheckForUpdate, PicksTheEntryOfThePlatformItIsFor) {
  UpdateTestServer server;
  // The three entries differ in version, file name and contents, so a mix-up shows in the result
  // or in the installed bytes. The Windows entry is the newest, which would catch a check that
  // simply took the highest version.
  server.put(std::string(kManifestPath),
             {.body = R"({"macos": )" + entry(kNewerVersion, "q.dmg", sha256Hex("mac")) + R"(, "linux": )" +
                      entry("20250501000000-7654321", "q.tar.gz", sha256Hex("linux")) + R"(, "windows": )" +
                      entry("20250601000000-1111111", "q.msi", sha256Hex("windows")) + "}"});
  server.put("/downloads/q.dmg", {.body = "mac"});
  server.put("/downloads/q.tar.gz", {.body = "linux"});
  server.put("/downloads/q.msi", {.body = "windows"});
  const struct {
    Platform platform;
    std::string version;
    std::string bytes;
  } cases[] = {
      {Platform::MacOS, std::string(kNewerVersion), "mac"},
      {Platform::Linux, "20250501000000-7654321", "linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    TempFolderForDownloads temp;
    FakeInstaller fake;
    const UpdateEnvironment environment{.ownVersion = std::string(kOwnVersion),
                                        .platform = c.platform,
                                        .transfersInProgress = [] { return false; },
                                        .launchInstaller = fake.launcher()};

    const UpdateCheckResult result = checkForUpdate(base::Context::background(), environment, server.url(""));

    EXPECT_EQ(result.version, c.version);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].bytes, c.bytes);
  }
  // The server is shared by both cases, so this covers the two checks together.
  EXPECT_EQ(server.requests("/downloads/q.msi"), 0);
}

TEST(CheckForUpdate, GivesUpAtEachStepsDeadline) {
  // The manifest and the installer each answer their head and then stall.
  const std::string manifest = R"({"linux": )" + entry(kNewerVersion, "q.tar.gz", sha256Hex("")) + "}";
  const struct {
    std::string name;
    std::string stalls;  // the path that stalls
    std::string messageStart;
  } cases[] = {
      {"manifest", std::string(kManifestPath), "Could not check for updates: "},
      {"installer", "/downloads/q.tar.gz", "Could not download the update: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolderForDownloads temp;
    testsupport::ScriptedHttpServer server([&](testsupport::ScriptedConnection& connection) {
      // The space after the path makes it match as a whole and not as the beginning of a longer
      // one.
      if (connection.requestHead().starts_with("GET " + c.stalls + " ")) {
        // Announces 100000 bytes and sends one, which leaves the client waiting for the other
        // 99999.
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{");
        // The connection has to stay open: closing it early would end the check with a cut-off
        // transfer and not with the deadline. The 20 seconds are far beyond the 200 ms the client
        // waits.
        connection.waitForClientClose(20s);
        return;
      }
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) + "\r\n\r\n" + manifest);
    });
    FakeInstaller fake;
    // Both deadlines are short, so the start of the message is what tells which step ran out of
    // time.
    const UpdateEnvironment environment{.ownVersion = std::string(kOwnVersion),
                                        .platform = Platform::Linux,
                                        .transfersInProgress = [] { return false; },
                                        .launchInstaller = fake.launcher(),
                                        .manifestDeadline = 200ms,
                                        .downloadDeadline = 200ms};

    const UpdateCheckResult result = checkForUpdate(base::Context::background(), environment, server.url(""));

    EXPECT_EQ(result.status, "error");
    EXPECT_TRUE(result.message.starts_with(c.messageStart)) << result.message;
    EXPECT_TRUE(result.message.ends_with("GET \"" + server.url(c.stalls) + "\": context deadline exceeded"))
        << result.message;
    EXPECT_TRUE(fake.calls.empty());
    // In the installer case a file had been created before the stall, so this shows that it was
    // removed.
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace install
