/*
 * Calls downloadAndVerify against local servers and checks the file it returns or the error it
 * gives, together with what remains in the temporary folder. UpdateTestServer serves whole answers
 * and redirects, while ScriptedHttpServer writes raw bytes for bodies that are cut short or stall.
 * The folder belongs to the fixture and starts out fresh for each test, so a listing of it shows
 * just that test's downloads.
 */
#include "agent/internal/install/update_download.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/install/update_test_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/small_disk.h"

namespace install {
namespace {

using namespace std::chrono_literals;

class DownloadAndVerifyTest : public testing::Test {
 protected:
  TempFolderForDownloads temp_;
};

TEST_F(DownloadAndVerifyTest, KeepsAVerifiedInstallerForItsOwnerAlone) {
  const std::string body = testsupport::bytesOf(300000, 1);
  UpdateTestServer server;
  server.put("/q/builds/Quorin%20Rededez%202.DMG", {.body = body});
  // The file behind the redirect ends in ".DMG" and the requested address in ".dmg", so the name
  // of the result shows which of the two the extension was taken from.
  server.redirect("/q/latest.dmg", "/q/builds/Quorin%20Rededez%202.DMG");
  server.put("/q/installer", {.body = body});
  server.put("/q/v1.2/setup", {.body = body});
  const struct {
    std::string path;
    // A dot in a folder's name, as in /q/v1.2/setup, does not make an extension, and neither does
    // the query after "?".
    std::string extension;
  } cases[] = {
      {"/q/latest.dmg?channel=stable", ".dmg"},  // the extension is the requested address's
      {"/q/builds/Quorin%20Rededez%202.DMG", ".DMG"},
      {"/q/installer", ""},
      {"/q/v1.2/setup", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Upper-case digits and white space around them, as a hand-edited manifest may have.
    std::string digest = sha256Hex(body);
    std::ranges::transform(digest, digest.begin(), [](char ch) { return std::toupper(ch); });

    auto path = downloadAndVerify(base::Context::background(), server.url(c.path), " " + digest + "\n");

    ASSERT_TRUE(path) << path.error().message();
    const std::filesystem::path file(*path);
    EXPECT_EQ(file.parent_path().string(), temp_.path());
    const std::string name = file.filename().string();
    EXPECT_TRUE(name.starts_with("quorin-connect-update-")) << name;
    EXPECT_TRUE(name.ends_with(c.extension)) << name;
    // Longer than prefix and extension together, so there are further characters between them that
    // tell downloads apart.
    EXPECT_GT(name.size(), std::string_view("quorin-connect-update-").size() + c.extension.size()) << name;
    EXPECT_EQ(base::readFile(*path).value_or(""), body);
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    std::filesystem::remove(file);
  }
}

TEST_F(DownloadAndVerifyTest, TwoDownloadsOfOneAddressGetFilesOfTheirOwn) {
  const std::string body = "the installer";
  UpdateTestServer server;
  server.put("/q.dmg", {.body = body});

  auto first = downloadAndVerify(base::Context::background(), server.url("/q.dmg"), sha256Hex(body));
  // The first file is still in place here, so the second download has to choose another name and
  // leave the first alone.
  auto second = downloadAndVerify(base::Context::background(), server.url("/q.dmg"), sha256Hex(body));

  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(namesIn(temp_.path()).size(), 2u);
}

TEST_F(DownloadAndVerifyTest, AcceptsABodyUpToTheLimitAndNoMore) {
  constexpr std::uint64_t kLimit = 4096;
  UpdateTestServer server;
  // With a limit of 4096 the sizes are 4095, 4096, 4097 and 16384: the limit itself is still
  // accepted, and one byte more is not.
  for (const std::uint64_t size : {kLimit - 1, kLimit, kLimit + 1, 4 * kLimit}) {
    SCOPED_TRACE(size);
    const std::string body = testsupport::bytesOf(size, 2);
    server.put("/q.dmg", {.body = body});

    auto path = downloadAndVerify(base::Context::background(), server.url("/q.dmg"), sha256Hex(body), kLimit);

    if (size <= kLimit) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(base::readFile(*path).value_or(""), body);
      // Removed so that the listing in the failing cases, which share the folder, can be expected
      // to be empty.
      std::filesystem::remove(*path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), "update download exceeds the 4096 byte limit");
      EXPECT_EQ(namesIn(temp_.path()), std::vector<std::string>{});
    }
  }
}

TEST_F(DownloadAndVerifyTest, LimitIs512MiBUnlessToldOtherwise) {
  // Declared lengths on both sides of the limit, with only the first bytes sent: a length over it
  // is refused at once, one at it is read until the body turns out to be short.
  const struct {
    // One byte over the limit is refused from the length alone. Exactly at the limit, 536870912 -
    // 4096 = 536866816 bytes are still outstanding when the server closes the connection.
    std::uint64_t declared;
    std::string error;
  } cases[] = {
      {536870913, "update download exceeds the 536870912 byte limit"},
      {536870912, "write update download: GET \"{url}\": transfer closed with 536866816 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    testsupport::ScriptedHttpServer server([&](testsupport::ScriptedConnection& connection) {
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n" +
                       std::string(4096, 'q'));
    });
    const std::string url = server.url("/q.dmg");

    // No limit is passed, so the default one applies. The digest does not matter, as neither body
    // gets as far as the comparison.
    auto path = downloadAndVerify(base::Context::background(), url, sha256Hex(""));

    ASSERT_FALSE(path);
    std::string error = c.error;
    if (const auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, url);
    EXPECT_EQ(path.error().message(), error);
    EXPECT_EQ(namesIn(temp_.path()), std::vector<std::string>{});
  }
}

TEST_F(DownloadAndVerifyTest, LeavesNothingBehindWhenItFails) {
  const std::string body = testsupport::bytesOf(100000, 3);
  const std::string digest = sha256Hex(body);
  UpdateTestServer server;
  server.put("/q.dmg", {.body = body});
  server.put("/gone.dmg", {.status = 410, .body = "gone"});
  // The body is whole and its digest fits, so only the status can be the reason for refusing it:
  // 200 alone is accepted.
  server.put("/partial.dmg", {.status = 206, .body = body});
  testsupport::ScriptedHttpServer cutShort([&](testsupport::ScriptedConnection& connection) {
    // Sends 60000 of the 100000 bytes announced, which gives the 40000 remaining in the expected
    // message.
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 60000));
  });
  // A port that was free a moment ago, so a connection to it is expected to be refused.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/q.dmg";
  const struct {
    std::string name;
    std::string url;
    // For the status 410 case this is the digest of the very body served, so the refusal comes
    // from the status. The one of 63 digits shows that a matching beginning is not enough.
    std::string digest;
    std::string error;
  } cases[] = {
      {"another file's digest", server.url("/q.dmg"), " " + sha256Hex("another file") + " ",
       "downloaded installer checksum " + digest + " does not match the manifest's " + sha256Hex("another file")},
      {"a digest cut short", server.url("/q.dmg"), digest.substr(0, 63),
       "downloaded installer checksum " + digest + " does not match the manifest's " + digest.substr(0, 63)},
      {"not found", server.url("/missing.dmg"), digest,
       "unexpected status 404 downloading " + server.url("/missing.dmg")},
      {"gone", server.url("/gone.dmg"), sha256Hex("gone"),
       "unexpected status 410 downloading " + server.url("/gone.dmg")},
      {"a part of the file", server.url("/partial.dmg"), digest,
       "unexpected status 206 downloading " + server.url("/partial.dmg")},
      {"a body cut short", cutShort.url("/q.dmg"), digest,
       "write update download: GET \"" + cutShort.url("/q.dmg") +
           "\": transfer closed with 40000 bytes remaining to read"},
      {"no server", nobody, digest, "GET \"" + nobody + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);

    auto path = downloadAndVerify(base::Context::background(), c.url, c.digest);

    ASSERT_FALSE(path) << *path;
    // Only the beginning is compared, since the reason a connection fails is worded by the system
    // or the HTTP library.
    EXPECT_TRUE(path.error().message().starts_with(c.error)) << path.error().message();
    EXPECT_EQ(namesIn(temp_.path()), std::vector<std::string>{});
  }
}

TEST_F(DownloadAndVerifyTest, TemporaryFolderThatCannotTakeTheFileFails) {
  // 1 MiB, far more than the 64k disk below can hold, so a write has to fail partway through the
  // body.
  const std::string body = testsupport::bytesOf(1 << 20, 4);
  UpdateTestServer server;
  server.put("/q.dmg", {.body = body});

  testsupport::SmallDisk disk("64k");
  // This folder is not created, and the download must not create it either: it fails before asking
  // the server.
  const std::string missing = temp_.path() + "/missing";
  temp_.use(missing);
  auto noFolder = downloadAndVerify(base::Context::background(), server.url("/q.dmg"), sha256Hex(body));
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().message(), "create update download in " + missing + ": no such file or directory");

  // The skip comes after the missing-folder half, so that half still runs where mounting is not
  // possible.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here";
  temp_.use(disk.path());
  auto full = downloadAndVerify(base::Context::background(), server.url("/q.dmg"), sha256Hex(body));
  ASSERT_FALSE(full);
  // The random part of the name is unknown, so the message is checked up to it here and from the
  // extension on below.
  EXPECT_TRUE(
      full.error().message().starts_with("write update download: write " + disk.path() + "/quorin-connect-update-"))
      << full.error().message();
  EXPECT_TRUE(full.error().message().ends_with(".dmg: no space left on device")) << full.error().message();
  // The partly written file is removed even though its disk is full.
  EXPECT_EQ(namesIn(disk.path()), std::vector<std::string>{});
}

TEST_F(DownloadAndVerifyTest, GivesUpAtTheContextsDeadline) {
  testsupport::ScriptedHttpServer stalled([](testsupport::ScriptedConnection& connection) {
    // Part of the body arrives before the stall, so the deadline strikes while the file is being
    // written and not while waiting for an answer.
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'q'));
    connection.waitForClientClose(20s);
  });
  const std::string url = stalled.url("/q.dmg");

  auto path = downloadAndVerify(base::withTimeout(base::Context::background(), 200ms), url, sha256Hex(""));

  ASSERT_FALSE(path);
  // Only the end is compared: once the body has begun, the request's error is wrapped in "write
  // update download".
  EXPECT_TRUE(path.error().message().ends_with("GET \"" + url + "\": context deadline exceeded"))
      << path.error().message();
  EXPECT_EQ(namesIn(temp_.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace install
