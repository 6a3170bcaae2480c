/*
 * Tests the HTTP client against a scripted server whose handlers write raw answers, so that
 * lengths, chunks and early closes can be set byte by byte. The small helpers build those answers
 * and the request, and look at the folder afterwards. The tests cover the bounded body of httpDo,
 * the refusals and failed writes of httpDownloadStream, and the all-or-nothing replacement of
 * httpDownloadToFile. Listing the folder is how they see that no temporary file stays behind.
 */
#include "agent/internal/base/httpclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/small_disk.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedConnection;
using testsupport::ScriptedHttpServer;

// Reads independently of the code under test. A file that cannot be opened reads as empty, so
// whether it exists has to be checked separately, with namesIn.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so sorting makes the lists comparable.
  std::ranges::sort(names);
  return names;
}

// The length is taken from the body, so the answer is consistent. Tests that need a body cut short
// write their own head instead.
std::string withLength(std::string_view status, std::string_view body) {
  return std::string("HTTP/1.1 ") + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Splits the body into chunks of at most 4096 bytes, each headed by its size in hex. A million
// bytes become 244 chunks headed "1000" and a last one of 576 bytes headed "240". Without
// lastChunk the closing zero-size chunk is missing, which a client must take as a body cut short.
std::string chunked(std::string_view body, bool lastChunk = true) {
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    const std::string_view piece = body.substr(at, 4096);
    std::ostringstream size;
    size << std::hex << piece.size();
    text += size.str() + "\r\n" + std::string(piece) + "\r\n";
  }
  if (lastChunk) text += "0\r\n\r\n";
  return text;
}

HttpRequest get(const ScriptedHttpServer& server) {
  HttpRequest request;
  request.url = server.url("/update.tar.gz");
  // Bounds each exchange, so a client that hangs fails its test instead of blocking the run.
  request.timeout = 20s;
  return request;
}

TEST(HttpDo, KeepsOnlyTheBodyBytesAskedFor) {
  const std::string body = testsupport::bytesOf(100000, 1);
  ScriptedHttpServer server([&](ScriptedConnection& c) { c.write(withLength("201 Created", body)); });
  HttpRequest request = get(server);
  // Far below the 100000 bytes sent, so the client has to stop part way and still report the
  // status as a success.
  request.maxBodyBytes = 1000;

  auto answer = httpDo(request);

  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, body.substr(0, 1000));
}

// Each body of 14 bytes is well within the limit of 1000, so only the status can be the reason it
// is not handed over.
TEST(HttpDownloadStream, LeavesTheBodyOfAnAnswerOtherThan2xxUnreadForTheCallerToJudge) {
  for (const std::string status : {"404 Not Found", "302 Found", "500 Oops"}) {
    SCOPED_TRACE(status);
    ScriptedHttpServer server([&](ScriptedConnection& c) { c.write(withLength(status, "not the update")); });
    int writes = 0;

    auto download = httpDownloadStream(get(server), 1000, [&](std::string_view) -> Status {
      ++writes;
      return {};
    });

    ASSERT_TRUE(download) << download.error().message();
    // stol reads the leading digits and stops at the space, so "404 Not Found" gives 404.
    EXPECT_EQ(download->status, std::stol(status));
    EXPECT_EQ(download->bytes, 0u);
    // The function returns before the digest is worked out when the status is not 2xx.
    EXPECT_EQ(download->sha256, "");
    EXPECT_EQ(writes, 0);
  }
}

TEST(HttpDownloadStream, FirstFailedWriteEndsTheExchange) {
  // A body of 1 MiB is too big to arrive in one piece, so there would be further writes to count
  // if the exchange went on.
  const std::string body = testsupport::bytesOf(1 << 20, 5);
  ScriptedHttpServer server([&](ScriptedConnection& c) { c.write(withLength("200 OK", body)); });
  std::uint64_t written = 0;
  int writesAfterFailure = 0;

  // The limit equals the body's size, which rules out the size check as the cause of the failure.
  auto download = httpDownloadStream(get(server), body.size(), [&](std::string_view piece) -> Status {
    // The first call leaves written above zero and fails, so any later call lands here and is
    // counted.
    if (written > 0) {
      ++writesAfterFailure;
      return {};
    }
    written += piece.size();
    return fail(Error("the disk is full").withKind(Kind::NotEnoughDiskSpace));
  });

  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().message(), "GET \"" + server.url("/update.tar.gz") + "\": the disk is full");
  // The kind set by the writer has to survive the wrapping that puts the request in front of the
  // message.
  EXPECT_TRUE(download.error().is(Kind::NotEnoughDiskSpace));
  EXPECT_EQ(writesAfterFailure, 0);
}

TEST(HttpDownloadToFile, WritesTheWholeBodyAndItsDigestOverWhatWasThere) {
  // Digests from the SHA-256 test vectors: the empty text and a million "a".
  const std::string million(1000000, 'a');
  const std::string millionDigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  // The cases differ in how the client learns where the body ends: by a declared length, by the
  // last chunk, or by the server closing the connection.
  const struct {
    std::string name;
    std::string answer;
    std::string body;
    std::string sha256;
  } cases[] = {
      {"declared length, exactly the limit", withLength("200 OK", million), million, millionDigest},
      {"chunked", chunked(million), million, millionDigest},
      {"ended by closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + million, million, millionDigest},
      {"empty", withLength("200 OK", ""), "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server([&](ScriptedConnection& connection) { connection.write(c.answer); });
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/update.tar.gz";
    testsupport::writeWhole(path, "the previous version");

    // The limit is exactly the size of the large body, so this also shows that a body of just
    // maxBytes is accepted.
    auto download = httpDownloadToFile(get(server), path, million.size());

    ASSERT_TRUE(download) << download.error().message();
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->bytes, c.body.size());
    EXPECT_EQ(download->sha256, c.sha256);
    EXPECT_EQ(readWhole(path), c.body);
    // Only the destination is left, so the temporary file was renamed and not copied.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"update.tar.gz"});
  }
}

// Runs each kind of failure twice, with and without a file at the destination. The old content
// must survive in the first case, and no file may appear in the second.
TEST(HttpDownloadToFile, FailedDownloadLeavesTheDestinationAsItWas) {
  constexpr std::uint64_t kLimit = 1000;
  const std::string fits = testsupport::bytesOf(kLimit, 2);
  // One byte over the limit, the smallest body that must be refused.
  const std::string tooLong = testsupport::bytesOf(kLimit + 1, 3);
  const struct {
    std::string name;
    // The handler also gets the context, so that a case can cancel the download from the server's
    // side at a chosen point.
    std::function<void(ScriptedConnection&, Context&)> answer;
    std::string error;  // after `GET "<url>": `
    std::optional<Kind> kind;
  } cases[] = {
      {"not found", [&](ScriptedConnection& c, Context&) { c.write(withLength("404 Not Found", "no such file")); },
       "HTTP status 404", std::nullopt},
      {"server error without a body", [&](ScriptedConnection& c, Context&) { c.write(withLength("500 Oops", "")); },
       "HTTP status 500", std::nullopt},
      {"declared length over the limit", [&](ScriptedConnection& c, Context&) { c.write(withLength("200 OK", tooLong)); },
       "body exceeds 1000 bytes", Kind::BodyTooLarge},
      {"undeclared length over the limit", [&](ScriptedConnection& c, Context&) { c.write(chunked(tooLong)); },
       "body exceeds 1000 bytes", Kind::BodyTooLarge},
      {"closed before the declared length",
       [&](ScriptedConnection& c, Context&) {
         // Declares 1000 bytes but sends 600, which is where the 400 missing bytes in the expected
         // message come from.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + fits.substr(0, 600));
       },
       "transfer closed with 400 bytes remaining to read", std::nullopt},
      {"closed before the last chunk", [&](ScriptedConnection& c, Context&) { c.write(chunked(fits, false)); }, "",
       std::nullopt},
      {"cancelled part way",
       [&](ScriptedConnection& c, Context& context) {
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + fits.substr(0, 600));
         // Cancels while 400 bytes are still owed. The handler then keeps the connection open
         // until the client closes it, since closing first could show up as a body cut short
         // instead of a cancellation.
         context.cancel();
         c.waitForClientClose(10s);
       },
       "context canceled", Kind::Cancelled},
  };
  for (const auto& c : cases) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(c.name + (existed ? ", over an existing file" : ", no file yet"));
      // Made anew for every run, because one of the cases cancels it.
      Context context = withCancel(Context::background());
      ScriptedHttpServer server([&](ScriptedConnection& connection) { c.answer(connection, context); });
      testsupport::TempDir dir;
      const std::string path = dir.path() + "/update.tar.gz";
      if (existed) testsupport::writeWhole(path, "the previous version");

      auto download = httpDownloadToFile(get(server), path, kLimit, context);

      ASSERT_FALSE(download);
      const std::string prefix = "GET \"" + server.url("/update.tar.gz") + "\": ";
      // Compares only the start of the message, so text that follows the expected reason does not
      // matter.
      EXPECT_TRUE(download.error().message().starts_with(prefix + c.error)) << download.error().message();
      if (c.kind) {
        EXPECT_TRUE(download.error().is(*c.kind));
      }
      EXPECT_EQ(namesIn(dir.path()), existed ? std::vector<std::string>{"update.tar.gz"} : std::vector<std::string>{});
      if (existed) {
        EXPECT_EQ(readWhole(path), "the previous version");
      }
    }
  }
}

// Covers two points of failure: creating the temporary file in a folder that does not exist, and
// running out of space while the body is being written.
TEST(HttpDownloadToFile, FileThatCannotBeWrittenFailsAndKeepsTheDestination) {
  const std::string body = testsupport::bytesOf(1 << 20, 4);
  ScriptedHttpServer server([&](ScriptedConnection& c) { c.write(withLength("200 OK", body)); });

  testsupport::TempDir dir;
  auto missingFolder = httpDownloadToFile(get(server), dir.path() + "/missing/update.tar.gz", body.size());
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().message(), "GET \"" + server.url("/update.tar.gz") +
                                                 "\": create temporary file beside " + dir.path() +
                                                 "/missing/update.tar.gz: no such file or directory");
  // The missing folder must not have been created on the way.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});

  testsupport::SmallDisk disk("64k");
  // The checks on the missing folder have already run by now, so skipping here gives up only the
  // full-disk half.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here";
  const std::string path = disk.path() + "/update.tar.gz";
  testsupport::writeWhole(path, "the previous version");
  // The body of 1 MiB cannot fit on a disk of 64k, so a write or the final flush has to fail
  // before the rename.
  auto full = httpDownloadToFile(get(server), path, body.size());
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("no space left on device"), std::string::npos) << full.error().message();
  EXPECT_EQ(namesIn(disk.path()), std::vector<std::string>{"update.tar.gz"});
  EXPECT_EQ(readWhole(path), "the previous version");
}

}  // namespace
}  // namespace base
