// Folder uploads as the portal's page drives them: the headless application on loopback, the
// reference storage agent as a process of its own, one manifest, chunks and completion per file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "agent/internal/base/json.h"
#include "agent/internal/transfer/manifest.h"
#include "agent/internal/transfer/memory_stream.h"
#include "tests/support/app.h"
#include "tests/support/files.h"
#include "tests/support/http.h"
#include "tests/support/storage_agent.h"

namespace {

using testsupport::bytesOf;

using namespace std::chrono_literals;
using testsupport::HttpAnswer;

// Both the manifests and the assignment use this size, so the page and the agent cut a file at the
// same offsets. A file of 3 * 65536 + 5 = 196613 bytes gives four chunks, the last holding 5
// bytes.
constexpr std::int64_t kChunkSize = 65536;
// Short waits, so that stalls are seen and folders move to the history within a test.
const std::map<std::string, std::string> kQuickTimings = {
    {"TAMLO_CONNECT_TEST_TIMINGS", "history-delay=300,stall-report=100,stall-idle=600"}};

// A file of the folder as the page holds it.
struct PageFile {
  std::string path;
  std::string bytes;
  transfer::Manifest manifest;

  // The parameter `path` hides the member and has been moved from by the time the body runs, hence
  // `this->path`. The manifest is computed from the stored `bytes`, so both must be set before it;
  // `.value()` insists that the build succeeded.
  PageFile(std::string path, std::string content) : path(std::move(path)), bytes(std::move(content)) {
    transfer::MemoryReader reader(bytes);
    manifest = transfer::BuildManifestFrom(base::Context::background(), this->path, reader,
                                           static_cast<std::int64_t>(bytes.size()), kChunkSize, std::nullopt)
                   .value();
  }
  std::size_t chunks() const { return manifest.chunks->size(); }
  // Offset and length come from the manifest instead of being computed again, so a short last
  // chunk needs no special case. An index past the end throws from `at`.
  std::string chunk(std::size_t index) const {
    const auto& c = manifest.chunks->at(index);
    return bytes.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length));
  }
};

// One folder transfer as the page drives it.
class FolderPage {
 public:
  // The id and token come from the agent's assignment payload, which is then posted back whole to
  // start the session. That post is the one request sent without the token. A refusal is recorded
  // as a test failure but does not stop the constructor.
  FolderPage(int port, const std::string& payload)
      : port_(port),
        id_(boost::json::parse(payload).at("transferId").as_string().c_str()),
        token_(boost::json::parse(payload).at("token").as_string().c_str()) {
    EXPECT_EQ(send("POST", "/session", payload, false).status, 204);
  }

  // Takes the path apart from the manifest so that a test can pair a valid manifest with a bad
  // path and read the raw answer. The path goes through the JSON encoder, so quotes or backslashes
  // in it cannot break the body.
  HttpAnswer open(const std::string& path, const transfer::Manifest& manifest) const {
    const std::string body = "{\"path\":" + base::json::encode(path).value() +
                             ",\"manifest\":" + base::json::encode(manifest).value() + "}";
    return send("PUT", "/files/manifest", body);
  }
  // Opens the file; its file id.
  std::string open(const PageFile& file) const {
    const auto answer = open(file.path, file.manifest);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // After a refusal the id is empty; the failure is already recorded, and requests built from
    // that id fail on their own checks.
    return answer.status == 200 ? std::string(boost::json::parse(answer.body).at("fileId").as_string()) : "";
  }
  // The status is left to the caller, because some tests send wrong bytes on purpose and expect a
  // refusal.
  HttpAnswer chunk(const std::string& fileID, std::size_t index, const std::string& bytes) const {
    return send("PUT", "/files/" + fileID + "/chunks/" + std::to_string(index), bytes);
  }
  HttpAnswer complete(const std::string& fileID) const { return send("POST", "/files/" + fileID + "/complete", ""); }
  // Opens the file, sends every chunk and completes it; the completion's answer.
  HttpAnswer upload(const PageFile& file) const {
    const std::string fileID = open(file);
    // Chunks go in index order and completion comes last. A chunk that is refused records a
    // failure, yet the loop goes on and the completion is still sent.
    for (std::size_t i = 0; i < file.chunks(); ++i) EXPECT_EQ(chunk(fileID, i, file.chunk(i)).status, 204);
    return complete(fileID);
  }
  HttpAnswer statusAnswer() const { return send("GET", "/status", ""); }
  boost::json::object status() const {
    const auto answer = statusAnswer();
    EXPECT_EQ(answer.status, 200) << answer.body;
    // On a failed request the object is empty, so a later `at` on it throws and ends the test
    // there.
    return answer.status == 200 ? boost::json::parse(answer.body).as_object() : boost::json::object{};
  }

 private:
  HttpAnswer send(const std::string& method, const std::string& tail, const std::string& body,
                  bool withToken = true) const {
    auto answer = testsupport::transferRequest(port_, id_, withToken ? token_ : "", method, tail, body);
    EXPECT_TRUE(answer) << method << " " << tail;
    // A request without any answer becomes a default `HttpAnswer`, so callers can read a status
    // without testing for absence.
    return answer ? *answer : HttpAnswer{};
  }

  int port_;
  std::string id_;
  std::string token_;
};

// The file count matters to the outcome: the folder ends once completed and failed files together
// reach it. Tests that do not check the byte total pass 0 for it.
std::string assignFolder(const testsupport::StorageAgent& agent, const std::string& id, const std::string& folder,
                         std::int64_t files, std::int64_t bytes) {
  return agent.assign(id, "upload", folder, kChunkSize,
                      {"--folder", "--folder-files", std::to_string(files), "--folder-total-bytes",
                       std::to_string(bytes)});
}

// The application's log records with this message, parsed.
std::vector<boost::json::object> records(const std::string& log, std::string_view message) {
  std::vector<boost::json::object> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The cheap text search comes first, so output lines that are not JSON reach the parser only
    // if they contain the message.
    if (line.find(message) == std::string::npos) continue;
    auto parsed = boost::json::parse(line);
    // The exact comparison drops records that merely quote the message in another member or have
    // it inside a longer one.
    if (parsed.as_object().at("msg").as_string() == message) found.push_back(parsed.as_object());
  }
  return found;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls for about 1000 * 20 ms = 20 seconds plus the time the condition itself takes. The last
// call after the loop catches a change made during the final sleep.
bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST(FolderUploadE2E, AFolderWithAFailedFileCompletesAndMovesToTheHistory) {
  testsupport::StorageAgent agent;
  testsupport::RunningApp app({}, kQuickTimings);
  const PageFile a("Photos/a.jpg", bytesOf(3 * kChunkSize + 5, 1));
  const PageFile b("Photos/trip/b.jpg", bytesOf(100, 2));
  const PageFile c("Photos/c.jpg", bytesOf(2 * kChunkSize, 3));
  const FolderPage page(app.port(), assignFolder(agent, "fold-1", "Photos", 3, 0));

  ASSERT_EQ(page.upload(a).status, 204);
  // A file that opens after one has completed is not the folder's first.
  const std::string failing = page.open(c);
  // The chunk has the right length, 65536 bytes, but not the content the manifest describes, so
  // the refusal comes from the bytes and not from the size.
  const auto refused = page.chunk(failing, 0, std::string(kChunkSize, 'x'));
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"could not push chunk to the agent: )")) << refused.body;
  EXPECT_EQ(page.complete(failing).status, 409);
  // One file completed and one failed make two of the three declared, so the folder is still open.
  EXPECT_EQ(page.status().at("state"), "transferring");
  ASSERT_EQ(page.upload(b).status, 204);

  auto status = page.status();
  EXPECT_EQ(status.at("state"), "completed");
  EXPECT_EQ(status.at("filesCompleted"), 2);
  EXPECT_EQ(status.at("filesFailed"), 1);
  // The failed file adds nothing: 196613 + 100 = 196713 bytes.
  EXPECT_EQ(status.at("transferredBytes"), static_cast<std::int64_t>(a.bytes.size() + b.bytes.size()));
  // A completed folder still carries the reason of the file that failed.
  EXPECT_TRUE(std::string(status.at("error").as_string()).starts_with("could not push chunk: ")) << status;
  EXPECT_EQ(agent.stored("Photos/a.jpg"), a.bytes);
  EXPECT_EQ(agent.stored("Photos/trip/b.jpg"), b.bytes);
  EXPECT_EQ(agent.stored("Photos/c.jpg"), "<missing>");

  // After the history delay the live session is gone.
  EXPECT_TRUE(waitFor([&] { return page.statusAnswer().status == 404; }));
  // The output is read after the session has gone, so that the finish record has been written by
  // then.
  const std::string log = app.process().output();
  EXPECT_EQ(count(log, "Quorin Rededez started a folder upload"), 1u) << log;
  const auto finished = records(log, "Quorin Rededez finished a folder upload");
  // Must stop the test on a mismatch, since the next lines index the first record.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].at("files"), 2);
  EXPECT_EQ(finished[0].at("failed"), 1);
}

TEST(FolderUploadE2E, PathsOutsideTheFolderAreRefusedAndAFolderOfFailuresFails) {
  testsupport::StorageAgent agent;
  testsupport::RunningApp app({}, kQuickTimings);
  const PageFile a("Photos/a.jpg", bytesOf(kChunkSize, 4));
  const FolderPage page(app.port(), assignFolder(agent, "fold-2", "Photos", 2, 0));

  // The paths climb out at once, climb out after a valid start, share only the letters of the
  // folder's name, and start at the root. The manifest stays valid, so only the path can be the
  // cause.
  for (const std::string path : {"../x", "Photos/../Music/x", "Photos2/x", "/Photos/x"}) {
    const auto answer = page.open(path, a.manifest);
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_TRUE(answer.body.starts_with(R"({"error":"file path is not inside this transfer's folder: )"))
        << answer.body;
  }
  // Refused opens neither start the folder nor use up its two declared files.
  EXPECT_EQ(page.status().at("state"), "idle");

  // The same file is opened twice, and both failures count, which reaches the declared total of
  // two with nothing completed.
  for (int i = 0; i < 2; ++i) {
    const std::string fileID = page.open(a);
    EXPECT_EQ(page.chunk(fileID, 0, std::string(kChunkSize, 'y')).status, 502);
  }
  const auto status = page.status();
  EXPECT_EQ(status.at("state"), "failed");
  EXPECT_EQ(status.at("error"), "every file in this folder failed");
  EXPECT_EQ(status.at("filesFailed"), 2);
  // The count is left out of the status when it is zero, so its absence is checked instead of a 0.
  EXPECT_FALSE(status.contains("filesCompleted"));
}

TEST(FolderUploadE2E, StalledFilesAreReportedWithWhatTheyWaitFor) {
  testsupport::StorageAgent agent;
  testsupport::RunningApp app({}, kQuickTimings);
  const FolderPage page(app.port(), assignFolder(agent, "fold-3", "Photos", 20, 0));
  const PageFile sent("Photos/sent.bin", bytesOf(kChunkSize + 1, 5));
  const std::string sentID = page.open(sent);
  // Both chunks, of 65536 bytes and 1 byte, are sent but `complete` is never called, which leaves
  // this file waiting on the agent's side.
  for (std::size_t i = 0; i < sent.chunks(); ++i) ASSERT_EQ(page.chunk(sentID, i, sent.chunk(i)).status, 204);
  page.open(PageFile("Photos/waiting.bin", bytesOf(10, 6)));

  const auto stalledLines = [&] { return records(app.process().output(), "Quorin Rededez folder file is stalled"); };
  ASSERT_TRUE(waitFor([&] { return stalledLines().size() >= 2; }));
  std::map<std::string, boost::json::object> byPath;
  // Reports repeat while a file is stalled; `emplace` keeps the first record for a path and
  // ignores later ones.
  for (const auto& line : stalledLines()) byPath.emplace(line.at("path").as_string(), line);
  EXPECT_EQ(byPath.at("Photos/sent.bin").at("waiting_on"), "agent (all chunks pushed, completion not confirmed)");
  EXPECT_EQ(byPath.at("Photos/sent.bin").at("chunks_sent"), 2);
  EXPECT_EQ(byPath.at("Photos/sent.bin").at("chunks_total"), 2);
  EXPECT_EQ(byPath.at("Photos/waiting.bin").at("waiting_on"), "browser (next chunk has not arrived)");
  EXPECT_GE(byPath.at("Photos/waiting.bin").at("idle_ms").as_int64(), 600);

  // Twelve stalled files: a report names ten and says how many it left out.
  for (int i = 0; i < 10; ++i) page.open(PageFile("Photos/more" + std::to_string(i), bytesOf(10, 7)));
  ASSERT_TRUE(waitFor([&] { return app.process().output().find(R"("not_listed":2)") != std::string::npos; }));
  std::vector<std::string> lines;
  std::istringstream log(app.process().output());
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  const auto truncated = std::ranges::find_if(lines, [](const std::string& line) {
    return line.find(R"("not_listed":2)") != std::string::npos;
  }) - lines.begin();
  // The report is one heading line, ten file lines and the line with the remainder. With the
  // remainder at index 50, the heading is at 39 and the files at 40 to 49, so an index below 11
  // would reach before the start.
  ASSERT_GE(truncated, 11);
  EXPECT_NE(lines[truncated - 11].find(R"("stalled":12)"), std::string::npos) << lines[truncated - 11];
  for (auto i = truncated - 10; i < truncated; ++i) {
    EXPECT_NE(lines[i].find("Quorin Rededez folder file is stalled"), std::string::npos) << lines[i];
  }
}

TEST(FolderUploadE2E, AThousandSmallFilesArriveWithSixRequestsInFlight) {
  testsupport::StorageAgent agent;
  testsupport::RunningApp app({}, kQuickTimings);
  constexpr int kFiles = 1000;
  std::vector<PageFile> files;
  std::int64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    // Sizes run from 100 to 100 + 999 * 37 = 37063 bytes, all below the chunk size, so a file is a
    // single chunk. The paths spread over ten subfolders.
    files.emplace_back("Photos/" + std::to_string(i % 10) + "/f" + std::to_string(i), bytesOf(100 + i * 37, i));
    total += static_cast<std::int64_t>(files.back().bytes.size());
  }
  const FolderPage page(app.port(), assignFolder(agent, "fold-4", "Photos", kFiles, total));

  // The workers share this counter, and `next++` hands an index to one worker only. A worker ends
  // when it draws 1000 or more.
  std::atomic<int> next{0};
  std::vector<std::future<int>> workers;
  for (int w = 0; w < 6; ++w) {
    // Capturing by reference works because the files, page and counter outlive the workers. They
    // share one `FolderPage`, whose methods are const and only read its fields.
    workers.push_back(std::async(std::launch::async, [&] {
      int failures = 0;
      for (int i; (i = next++) < kFiles;) failures += page.upload(files[i]).status != 204;
      return failures;
    }));
  }
  // `get` waits for the worker and rethrows what it threw, so the status below is read after the
  // last completion.
  for (auto& worker : workers) EXPECT_EQ(worker.get(), 0);

  const auto status = page.status();
  EXPECT_EQ(status.at("state"), "completed");
  EXPECT_EQ(status.at("filesCompleted"), kFiles);
  EXPECT_EQ(status.at("transferredBytes"), total);
  EXPECT_EQ(status.at("totalBytes"), total);
  int wrong = 0;
  // Mismatches are counted, so a failure shows one number and not the contents of the files.
  for (const auto& file : files) wrong += agent.stored(file.path) != file.bytes;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
