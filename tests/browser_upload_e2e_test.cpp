// Uploads fed by a page, as the portal's page drives them: the headless application on loopback,
// the reference storage agent as a process of its own, and HTTP requests the way a page sends them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/support/app.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/storage_agent.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::HttpAnswer;
using testsupport::TempDir;

// PageFile cuts the manifest and StorageAgent::assign sets up the transfer with this one length,
// so the two stay in step. The manifest answer expected in the first test spells the same 65536
// out as text.
constexpr std::int64_t kChunkSize = 65536;

using testsupport::runAgentCommand;

std::string errorBody(const std::string& message, const std::string& code = "") {
  boost::json::object body;
  if (!code.empty()) body["code"] = code;
  body["error"] = message;
  return boost::json::serialize(body) + "\n";
}

// The reference storage agent, assigning uploads in 64 KiB chunks.
class StorageAgent : public testsupport::StorageAgent {
 public:
  using testsupport::StorageAgent::StorageAgent;
  // This name hides the base class's assign, so the call has to be qualified; unqualified, it
  // would not find the four-argument one.
  std::string assign(const std::string& id, const std::string& path) const {
    return testsupport::StorageAgent::assign(id, "upload", path, kChunkSize);
  }
  // Deletes the assignment record behind the running agent's back. ASSERT_EQ returns from this
  // helper alone, so after a failed unlink the test is marked failed but still runs on.
  void forgetAssignment(const std::string& id) const {
    ASSERT_EQ(::unlink((data() + "/.tamlo-agent/assignments/" + id + ".json").c_str()), 0);
  }
};

// A file the page uploads and the manifest it sends.
struct PageFile {
  std::string bytes;
  std::string manifest;
  std::vector<std::pair<std::int64_t, std::int64_t>> chunks;  // offset, length

  // The agent's own manifest command describes the file, so the chunk list and checksums come from
  // the tool that later verifies them and are not worked out a second time here.
  PageFile(std::size_t size, unsigned seed) : bytes(size, '\0') {
    unsigned x = seed * 2654435761u + 7;
    for (char& c : bytes) {
      // Unsigned overflow wraps by definition, so a seed gives the same bytes on each run. The top
      // byte is taken because the low bits of such a generator repeat quickly: with an odd factor
      // and an odd addend the lowest bit merely alternates.
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    TempDir dir;
    const std::string path = dir.path() + "/file";
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the command reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    // Kept as the raw text, because Page::manifest sends it on unchanged.
    manifest = runAgentCommand({"manifest", path, "--chunk-size", std::to_string(kChunkSize)});
    const boost::json::value parsed = boost::json::parse(manifest);
    for (const auto& chunk : parsed.at("chunks").as_array()) {
      chunks.emplace_back(chunk.at("offset").as_int64(), chunk.at("length").as_int64());
    }
  }
  // The index must be below chunks.size(); it is not checked. With 5 * 65536 + 777 bytes, chunk 5
  // starts at 327680 and is the 777-byte rest.
  std::string chunk(std::size_t index) const {
    return bytes.substr(static_cast<std::size_t>(chunks[index].first), static_cast<std::size_t>(chunks[index].second));
  }
};

// One transfer as the page drives it.
class Page {
 public:
  // The token is read out of the payload, while the id is passed separately and must be the one
  // the payload was assigned for, since send addresses requests by it.
  Page(int port, std::string id, const std::string& payload)
      : port_(port), id_(std::move(id)), payload_(payload),
        token_(boost::json::parse(payload).at("token").as_string().c_str()) {}

  // Goes without the token, as the payload in the body carries it; the other requests send the
  // token and rely on this one having been accepted first.
  HttpAnswer bootstrap() const { return send("POST", "/session", payload_, false); }
  HttpAnswer manifest(const PageFile& file) const { return send("PUT", "/manifest", file.manifest); }
  // Takes the bytes from the caller and not from a PageFile, so that a test can send altered ones.
  HttpAnswer chunk(std::size_t index, const std::string& bytes) const {
    return send("PUT", "/chunks/" + std::to_string(index), bytes);
  }
  HttpAnswer complete() const { return send("POST", "/complete", ""); }
  HttpAnswer cancel() const { return send("POST", "/cancel", ""); }
  // The raw answer, for moments when a status other than 200 is expected; status() would count
  // that as a test failure.
  HttpAnswer statusAnswer() const { return send("GET", "/status", ""); }
  // On a status other than 200 the failure is recorded and an empty object returned, so a
  // following at() throws and ends the test.
  boost::json::object status() const {
    const auto answer = send("GET", "/status", "");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? boost::json::parse(answer.body).as_object() : boost::json::object{};
  }

 private:
  // A request without an answer is recorded as a failure and replaced by a default HttpAnswer, so
  // callers can compare fields without checking an optional first.
  HttpAnswer send(const std::string& method, const std::string& tail, const std::string& body,
                  bool withToken = true) const {
    auto answer = testsupport::transferRequest(port_, id_, withToken ? token_ : "", method, tail, body);
    EXPECT_TRUE(answer) << method << " " << tail;
    return answer ? *answer : HttpAnswer{};
  }

  int port_;
  std::string id_;
  std::string payload_;
  std::string token_;
};

TEST(BrowserUploadE2E, ChunksSentTogetherMakeTheStoredFile) {
  StorageAgent agent;
  testsupport::RunningApp app;
  // Five full chunks and a short sixth one, so the last chunk's own length is exercised too.
  const PageFile file(5 * kChunkSize + 777, 1);
  const Page page(app.port(), "e2e-1", agent.assign("e2e-1", "videos/clip.bin"));

  ASSERT_EQ(page.bootstrap().status, 204);
  EXPECT_EQ(page.status().at("state"), "idle");
  const auto manifest = page.manifest(file);
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  // The agent holds nothing yet, so all six indexes are missing.
  EXPECT_EQ(manifest.body, "{\"chunkSizeBytes\":65536,\"missingIndexes\":[0,1,2,3,4,5]}\n");
  EXPECT_EQ(page.status().at("state"), "transferring");

  std::vector<std::future<HttpAnswer>> inFlight;
  for (std::size_t i = 0; i < file.chunks.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier requests still run.
    // The page and the file are captured by reference and outlive the futures.
    inFlight.push_back(std::async(std::launch::async, [&, i] { return page.chunk(i, file.chunk(i)); }));
  }
  // Collects all answers before the status is read; the byte count below is final only once the
  // last chunk has been acknowledged.
  for (auto& answer : inFlight) EXPECT_EQ(answer.get().status, 204);
  const auto during = page.status();
  // 5 * 65536 + 777 = 328457 bytes, counted as transferred before complete() is called.
  EXPECT_EQ(during.at("transferredBytes").as_int64(), static_cast<std::int64_t>(file.bytes.size()));
  EXPECT_EQ(during.at("totalBytes").as_int64(), static_cast<std::int64_t>(file.bytes.size()));
  EXPECT_EQ(during.at("fileName"), "clip.bin");
  EXPECT_EQ(page.complete().status, 204);

  // A finished page-fed upload moves to the history at once; its session is gone.
  const auto after = page.statusAnswer();
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, errorBody("no Quorin Rededez session is bootstrapped for this transfer"));
  EXPECT_EQ(agent.stored("videos/clip.bin"), file.bytes);
}

TEST(BrowserUploadE2E, AChunkWithTheWrongBytesFailsTheUpload) {
  StorageAgent agent;
  testsupport::RunningApp app;
  const PageFile file(2 * kChunkSize, 2);
  const Page page(app.port(), "e2e-2", agent.assign("e2e-2", "docs/bad.bin"));
  ASSERT_EQ(page.bootstrap().status, 204);
  ASSERT_EQ(page.manifest(file).status, 200);

  std::string wrong = file.chunk(1);
  // One flipped bit keeps the length right, so the checksum is what has to catch it.
  wrong[10] ^= 1;
  // Chunk 1 goes first and chunk 0 is never sent, so a refusal cannot depend on the order of
  // arrival.
  const auto refused = page.chunk(1, wrong);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, errorBody("agent rejected chunk: chunk data does not match the manifest checksum"));
  // The failed upload moved to the history at once.
  EXPECT_EQ(page.statusAnswer().status, 404);
  EXPECT_EQ(agent.stored("docs/bad.bin"), "<missing>");
}

TEST(BrowserUploadE2E, ACancelledTransferIsRefusedAfterwards) {
  StorageAgent agent;
  testsupport::RunningApp app;
  const PageFile file(2 * kChunkSize, 3);
  const Page page(app.port(), "e2e-3", agent.assign("e2e-3", "docs/stop.bin"));
  ASSERT_EQ(page.bootstrap().status, 204);
  ASSERT_EQ(page.manifest(file).status, 200);
  ASSERT_EQ(page.chunk(0, file.chunk(0)).status, 204);

  const auto cancelled = page.cancel();
  EXPECT_EQ(cancelled.status, 200);
  const auto state = boost::json::parse(cancelled.body).as_object();
  EXPECT_EQ(state.at("state"), "cancelled");
  // A cancel asked for by the page is an outcome of its own and carries no error text.
  EXPECT_FALSE(state.contains("error"));

  // Requests on the cancelled session get this text, while a new bootstrap gets a different one
  // further down; both carry the same code.
  const std::string own = errorBody("This transfer was cancelled in Quorin Rededez.", "transfer_cancelled");
  EXPECT_EQ(page.chunk(1, file.chunk(1)).body, own);
  EXPECT_EQ(page.complete().body, own);
  const auto again = page.bootstrap();
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body, errorBody("This transfer was stopped in Quorin Rededez.", "transfer_cancelled"));
}

TEST(BrowserUploadE2E, TheManifestWaitsForAnAssignmentThatIsNotReadyYet) {
  StorageAgent agent({"--not-ready", "2"});
  testsupport::RunningApp app;
  const PageFile file(kChunkSize, 4);
  const Page page(app.port(), "e2e-4", agent.assign("e2e-4", "docs/late.bin"));
  ASSERT_EQ(page.bootstrap().status, 204);
  // One request is enough: the page does not repeat the manifest, so the waiting happens before
  // the application answers.
  const auto manifest = page.manifest(file);
  EXPECT_EQ(manifest.status, 200) << manifest.body;
  ASSERT_EQ(page.chunk(0, file.chunk(0)).status, 204);
  EXPECT_EQ(page.complete().status, 204);
  EXPECT_EQ(agent.stored("docs/late.bin"), file.bytes);
}

TEST(BrowserUploadE2E, AnAgentThatForgetsAnAcceptedTransferCancelsItAfterFiveTries) {
  StorageAgent agent;
  testsupport::RunningApp app;
  const PageFile file(kChunkSize, 5);
  const Page page(app.port(), "e2e-5", agent.assign("e2e-5", "docs/gone.bin"));
  ASSERT_EQ(page.bootstrap().status, 204);
  ASSERT_EQ(page.manifest(file).status, 200);
  // Has to come after the first manifest was accepted. Before that, a missing assignment could
  // pass for one that is not ready yet, the case the previous test waits out.
  agent.forgetAssignment("e2e-5");

  const std::string revoked = "The server no longer accepts this transfer - it was cancelled on the server or has expired.";
  const auto manifest = page.manifest(file);
  EXPECT_EQ(manifest.status, 410);
  EXPECT_EQ(manifest.body, errorBody(revoked, "transfer_cancelled"));
  // Here the session still answers with status 200 and the reason, unlike the finished and failed
  // uploads above, whose status is 404.
  EXPECT_EQ(page.status().at("error").as_string(), revoked);
  EXPECT_EQ(page.bootstrap().body, errorBody(revoked, "transfer_cancelled"));
  EXPECT_NE(app.process().output().find("Quorin Rededez stopped a transfer the storage no longer has an assignment for"),
            std::string::npos);
}

}  // namespace
