// Uploads of a file picked on this computer, as a portal page starts them: the headless
// application on loopback, the reference storage agent as a process of its own, and a stand-in
// for the dialog tool that answers the file picker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/app.h"
#include "tests/support/dialog_stub.h"
#include "tests/support/files.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/storage_agent.h"

namespace {

using testsupport::bytesOf;

using namespace std::chrono_literals;
using testsupport::DialogStub;
using testsupport::HttpAnswer;
using testsupport::StorageAgent;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr std::int64_t kChunkSize = 65536;
// Sent with the settings and lease requests, which pages make outside a transfer; transfer
// requests go through transferRequest.
const std::vector<std::pair<std::string, std::string>> kPageHeaders = {{"Origin", testsupport::kPortalOrigin},
                                                                       {"Content-Type", "application/json"}};

// Bytes that differ from one position to the next and from one seed to another.
void writeWhole(const std::string& path, const std::string& bytes) {
  // An older file is emptied first, so no longer content shows behind the new bytes. The temporary
  // stream closes at the end of the statement, and whoever reads next sees the whole file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A text field of a status, "<absent>" when it is left out.
std::string text(const boost::json::object& status, const char* key) {
  // A missing field and one of another type give the same text, so a case table can expect
  // "<absent>" like any other value and no lookup throws.
  const auto* value = status.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<absent>";
}
// A field that is missing counts as 0, which lets waitFor test for transferredBytes > 0 from the
// first poll on.
std::int64_t number(const boost::json::object& status, const char* key) {
  const auto* value = status.if_contains(key);
  return value != nullptr && value->is_int64() ? value->as_int64() : 0;
}

// Whether both files hold the same bytes, read a block at a time.
bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  if (!left || !right) return false;
  // Heap blocks of 1 MiB, so comparing two files of 256 MiB never holds either of them whole in
  // memory.
  std::vector<char> x(1 << 20), y(1 << 20);
  while (true) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    // The counts are compared first: a short last block leaves old bytes behind it in the buffer,
    // and files of different length must not pass as equal.
    if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) return false;
    // Nothing read on either side means both ended together. A read past the end also yields 0, so
    // a file of an exact multiple of 1 MiB needs one extra round to get here.
    if (left.gcount() == 0) return true;
  }
}

// One upload as the page drives it.
class Page {
 public:
  // Bootstraps the session at once, so the other methods can be called on a new Page in any order.
  // send needs the port, id and token, which the initializer list has set by then.
  Page(int port, const std::string& payload)
      : port_(port),
        id_(boost::json::parse(payload).at("transferId").as_string().c_str()),
        token_(boost::json::parse(payload).at("token").as_string().c_str()) {
    EXPECT_EQ(send("POST", "/session", payload, false).status, 204);
  }

  HttpAnswer start() const { return send("POST", "/upload-start", ""); }
  // Public here, unlike a plain helper, because tests also feed a manifest and chunks or cancel
  // through it.
  HttpAnswer send(const std::string& method, const std::string& tail, const std::string& body,
                  bool withToken = true) const {
    auto answer = testsupport::transferRequest(port_, id_, withToken ? token_ : "", method, tail, body);
    EXPECT_TRUE(answer) << method << " " << tail;
    return answer ? *answer : HttpAnswer{};
  }
  boost::json::object status() const {
    const auto answer = send("GET", "/status", "");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? boost::json::parse(answer.body).as_object() : boost::json::object{};
  }
  // Waits until the status satisfies the condition; the status then.
  template <class Condition>
  boost::json::object waitFor(const Condition& condition, std::string_view what) const {
    // A steady clock keeps the limit of 60 seconds even if the system time is changed. On a
    // timeout the result is an empty object, which text and number read as "<absent>" and 0.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A failed status request does not end the wait: it is recorded, the condition sees an empty
      // object, and polling goes on until the deadline.
      auto now = status();
      if (condition(now)) return now;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << id_ << " did not reach " << what;
    return {};
  }
  // Ends on the three final states. Others, such as "queued" or "transferring", keep it waiting,
  // and a run between two attempts is therefore followed to its last one.
  boost::json::object finished() const {
    return waitFor(
        [](const boost::json::object& s) {
          const auto state = text(s, "state");
          return state == "completed" || state == "failed" || state == "cancelled";
        },
        "its end");
  }
  boost::json::object run() const {
    // The start is answered with 202 while the picker and the transfer are still to come, so the
    // outcome has to be polled for.
    const auto started = start();
    EXPECT_EQ(started.status, 202) << started.body;
    return finished();
  }

 private:
  int port_;
  std::string id_;
  std::string token_;
};

// The application with the dialog stand-in first on PATH, short test timings and its settings set
// over HTTP: retries on (2 attempts, 5 seconds apart).
class App {
 public:
  // The application is already running when the body sets its preferences, as they go over HTTP to
  // its port.
  explicit App(const DialogStub& dialogs) : app_({}, environment(dialogs)) {
    // The folder is pasted into the JSON unescaped, so it must hold no quote or backslash.
    settings(R"({"downloadDirectory":")" + downloads() +
             R"(","retryEnabled":true,"retryAttempts":2,"retryIntervalSeconds":5})");
  }
  int port() const { return app_.port(); }
  std::string home() const { return app_.home(); }
  std::string downloads() const { return app_.home() + "/Downloads"; }
  std::string log() { return app_.process().output(); }
  std::optional<int> stop() { return app_.stop(); }

  // ASSERT leaves this method alone, not the calling test; a refused setting shows as a failure
  // and the test goes on with the older settings.
  void settings(const std::string& json) const {
    const auto answer = testsupport::httpRequest(app_.port(), "PUT", "/v1/preferences", kPageHeaders, json);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

  // Lets one transfer run at a time and takes that slot for a web batch; the lease id.
  std::string holdTheOnlySlot() const {
    // The limit must be in place before the lease is taken. With queueing off or a second slot
    // free, an upload started next would run on instead of stopping at "queued".
    settings(R"({"queueingEnabled":true,"maxConcurrentTransfers":1})");
    const auto answer = testsupport::httpRequest(app_.port(), "POST", "/v1/leases", kPageHeaders, "{}");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? std::string(boost::json::parse(answer->body).at("leaseId").as_string()) : "";
  }
  // Frees the slot taken by holdTheOnlySlot, after which the queued upload moves on; without this
  // call it would stay in the queue.
  void releaseSlot(const std::string& lease) const {
    const auto answer =
        testsupport::httpRequest(app_.port(), "POST", "/v1/leases/" + lease + "/release", kPageHeaders);
    EXPECT_TRUE(answer && answer->status == 204);
  }

 private:
  static std::map<std::string, std::string> environment(const DialogStub& dialogs) {
    auto environment = dialogs.environment();
    environment["TAMLO_CONNECT_TEST_TIMINGS"] = "history-delay=60000,dial-pause=50";
    return environment;
  }

  testsupport::RunningApp app_;
};

// Fixes the direction to "upload" and lets a test choose larger chunks, as the one with the big
// file does.
std::string assignUpload(const StorageAgent& agent, const std::string& id, const std::string& path,
                         std::int64_t chunkSize = kChunkSize) {
  return agent.assign(id, "upload", path, chunkSize);
}

TEST(ChosenUploadE2E, APickedFileOf256MiBIsStoredByteExact) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  const std::string picked = app.home() + "/movie.mkv";
  {
    // The inner block closes the stream, so file_size below counts all bytes and the picker offers
    // a complete file.
    std::ofstream out(picked, std::ios::binary);
    const std::string block = bytesOf(1 << 20, 1);
    for (unsigned mib = 0; mib < 256; ++mib) {
      // Each round writes 1 MiB and one counting byte, so later blocks shift by a byte each time
      // and swapped or repeated chunks would not go unnoticed. The file has 256 * 1048577 =
      // 268435712 bytes, which is 64 chunks of 4 MiB and a last one of 256 bytes.
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      out.put(static_cast<char>(mib));  // every mebibyte a little different from the last
    }
  }
  const auto size = static_cast<std::int64_t>(fs::file_size(picked));
  dialogs.answerOpenFile(picked);

  const auto status = Page(app.port(), assignUpload(agent, "big", "media/movie.mkv", 4 << 20)).run();
  EXPECT_EQ(text(status, "state"), "completed") << boost::json::serialize(status);
  EXPECT_EQ(text(status, "fileName"), "movie.mkv");
  EXPECT_EQ(number(status, "totalBytes"), size);
  EXPECT_EQ(number(status, "transferredBytes"), size);
  // The attempt field appears once a transfer has been retried; its absence shows the first try
  // went through.
  EXPECT_FALSE(status.contains("attempt"));
  EXPECT_TRUE(sameBytes(agent.data() + "/media/movie.mkv", picked));

  const auto calls = dialogs.calls();
  // Has to stop the test when it fails, because the next line reads the first element.
  ASSERT_EQ(calls.size(), 1u);
  // The whole command line is compared. The trailing slash names a folder for the dialog to start
  // in, not a file to preselect.
  EXPECT_EQ(calls[0], "--file-selection --title=portal.example.com wants to upload a file from this computer --filename=" + app.downloads() + "/");
}

TEST(ChosenUploadE2E, AFolderOrAClosedPickerEndsTheTransferAtOnce) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  fs::create_directories(app.home() + "/Holiday Photos");
  const struct {
    std::string picked, state, error, fileName;
  } cases[] = {
      {app.home() + "/Holiday Photos", "failed", "the chosen path is not a regular file", "Holiday Photos"},
      {"", "cancelled", "user closed the file picker", "<absent>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    dialogs.answerOpenFile(c.picked);
    // Each case needs a transfer of its own, hence the ids pick-0 and pick-1 for the same target
    // path.
    const auto status = Page(app.port(), assignUpload(agent, "pick-" + std::to_string(n++), "docs/x")).run();
    EXPECT_EQ(text(status, "state"), c.state);
    EXPECT_EQ(text(status, "error"), c.error);
    EXPECT_EQ(text(status, "fileName"), c.fileName);
    // Both endings come before the transfer itself starts, so no start time is set.
    EXPECT_FALSE(status.contains("startedAtMs"));
  }
  EXPECT_EQ(dialogs.calls().size(), 2u);
  EXPECT_EQ(agent.stored("docs/x"), "<missing>");
}

TEST(ChosenUploadE2E, AnAgentHoldingEveryChunkFinishesWithoutReadingTheFile) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  const std::string bytes = bytesOf(5 * kChunkSize + 7, 2);
  writeWhole(app.home() + "/held.bin", bytes);
  // A page-fed upload of the same file leaves every chunk at the agent without completing it.
  const Page seed(app.port(), assignUpload(agent, "seed", "docs/held.bin"));
  // Must use the chunk length of the assignment, or the chunks left behind would not be those the
  // second upload looks for.
  const std::string manifest = testsupport::runAgentCommand({"manifest", app.home() + "/held.bin", "--chunk-size",
                                                std::to_string(kChunkSize)});
  ASSERT_EQ(seed.send("PUT", "/manifest", manifest).status, 200);
  // substr stops at the end of the data, so the sixth chunk, at offset 327680, is just the 7
  // remaining bytes.
  for (std::size_t offset = 0, index = 0; offset < bytes.size(); offset += kChunkSize, ++index) {
    ASSERT_EQ(seed.send("PUT", "/chunks/" + std::to_string(index), bytes.substr(offset, kChunkSize)).status, 204);
  }
  // Ends the first transfer but leaves its chunks at the agent, where the second one, with another
  // id and the same target path, finds them.
  ASSERT_EQ(seed.send("POST", "/cancel", "").status, 200);

  // The picker returns a link, so the test can later put something else behind the very path the
  // application remembers.
  fs::create_symlink(app.home() + "/held.bin", app.home() + "/picked");
  dialogs.answerOpenFile(app.home() + "/picked");
  // Taken before the start, so that the upload halts between hashing the file and sending it. That
  // gap is where the link is swapped.
  const std::string lease = app.holdTheOnlySlot();
  const Page page(app.port(), assignUpload(agent, "held", "docs/held.bin"));
  ASSERT_EQ(page.start().status, 202);
  page.waitFor([](const auto& s) { return text(s, "state") == "queued"; }, "the queue");
  // The file is picked and hashed; from now on any read of it fails (the application's own memory).
  fs::remove(app.home() + "/picked");
  // The link resolves for whichever process opens it, and reading its own memory from the low
  // offsets of a file fails with an I/O error. Reaching "completed" therefore shows that no chunk
  // was read again.
  fs::create_symlink("/proc/self/mem", app.home() + "/picked");
  app.releaseSlot(lease);

  const auto status = page.finished();
  EXPECT_EQ(text(status, "state"), "completed") << boost::json::serialize(status);
  // Chunks the agent already held count as transferred, so the full 5 * 65536 + 7 = 327687 bytes
  // are reported although none were sent this time.
  EXPECT_EQ(number(status, "transferredBytes"), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(agent.stored("docs/held.bin"), bytes);
}

TEST(ChosenUploadE2E, APartThatCannotBeReadEndsTheUploadWithoutRetry) {
  StorageAgent agent;
  DialogStub dialogs;
  App app(dialogs);
  // A single chunk makes part 0 the one that fails, which fixes the number in the error text.
  writeWhole(app.home() + "/one-chunk.bin", bytesOf(kChunkSize, 3));
  fs::create_symlink(app.home() + "/one-chunk.bin", app.home() + "/picked");
  dialogs.answerOpenFile(app.home() + "/picked");
  const std::string lease = app.holdTheOnlySlot();
  const Page page(app.port(), assignUpload(agent, "unreadable", "docs/one.bin"));
  ASSERT_EQ(page.start().status, 202);
  page.waitFor([](const auto& s) { return text(s, "state") == "queued"; }, "the queue");
  // Picked and hashed; now the path names a file whose reads fail with an I/O error.
  fs::remove(app.home() + "/picked");
  fs::create_symlink("/proc/self/mem", app.home() + "/picked");
  app.releaseSlot(lease);

  const auto status = page.finished();
  EXPECT_EQ(text(status, "state"), "failed");
  EXPECT_EQ(text(status, "error"), "could not read part 0 of the chosen file: input/output error");
  EXPECT_FALSE(status.contains("attempt")) << "never retried";
  // Retries are switched on, so the missing log line shows that the kind of error ended the run
  // and not the settings. The next check shows that an attempt did start and fail.
  EXPECT_EQ(app.log().find("Quorin Rededez will retry a failed transfer"), std::string::npos);
  EXPECT_NE(app.log().find("Quorin Rededez upload attempt failed"), std::string::npos);
  EXPECT_EQ(agent.stored("docs/one.bin"), "<missing>");
}

TEST(ChosenUploadE2E, CancellingWhileChunksArePushedLeavesThePickedFileUntouched) {
  // The delayed acknowledgements stretch the 200 chunks over enough time for the cancel to arrive
  // in between.
  StorageAgent agent({"--ack-delay-ms", "20"});
  DialogStub dialogs;
  App app(dialogs);
  const std::string picked = app.home() + "/slow.bin";
  const std::string bytes = bytesOf(200 * kChunkSize, 4);
  writeWhole(picked, bytes);
  // Taken after the file is written and before the upload starts, so a later difference could come
  // from the upload alone.
  const auto modified = fs::last_write_time(picked);
  dialogs.answerOpenFile(picked);

  const Page page(app.port(), assignUpload(agent, "slow", "docs/slow.bin"));
  ASSERT_EQ(page.start().status, 202);
  // Cancelling earlier could hit the picker or the hashing; a first counted byte proves chunks are
  // being pushed.
  page.waitFor([](const auto& s) { return number(s, "transferredBytes") > 0; }, "the first chunk at the agent");
  ASSERT_EQ(page.send("POST", "/cancel", "").status, 200);

  const auto status = page.finished();
  EXPECT_EQ(text(status, "state"), "cancelled");
  EXPECT_LT(number(status, "transferredBytes"), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(testsupport::readWhole(picked), bytes);
  EXPECT_EQ(fs::last_write_time(picked), modified);
  // Stopping comes before the last look at the agent, so nothing can still be delivering chunks
  // when the stored file is checked.
  EXPECT_EQ(app.stop(), 0) << "no run task outlives the cancel";
  EXPECT_EQ(agent.stored("docs/slow.bin"), "<missing>");
}

TEST(ChosenUploadE2E, AnAgentThatDropsTheConnectionIsRetriedToAByteExactEnd) {
  // 3 * 65536 + 500 = 197108 bytes, so the cut falls inside the transfer of 17 chunks. The
  // remainder is larger than that as well, so the second attempt can finish just because the agent
  // drops the connection once.
  StorageAgent agent({"--drop-after-bytes", std::to_string(3 * kChunkSize + 500)});
  DialogStub dialogs;
  App app(dialogs);
  const std::string picked = app.home() + "/cut.bin";
  const std::string bytes = bytesOf(16 * kChunkSize + 3, 5);
  writeWhole(picked, bytes);
  dialogs.answerOpenFile(picked);

  const auto status = Page(app.port(), assignUpload(agent, "cut", "docs/cut.bin")).run();
  EXPECT_EQ(text(status, "state"), "completed") << boost::json::serialize(status);
  EXPECT_EQ(number(status, "attempt"), 2);
  // Two attempts are the limit set by App, so the upload succeeded on its last chance.
  EXPECT_EQ(number(status, "maxAttempts"), 2);
  EXPECT_EQ(agent.stored("docs/cut.bin"), bytes);
  EXPECT_NE(app.log().find("Quorin Rededez will retry a failed transfer"), std::string::npos);
  EXPECT_EQ(dialogs.calls().size(), 1u) << "the retry does not ask again";
}

}  // namespace
