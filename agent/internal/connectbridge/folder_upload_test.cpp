// Folder uploads through the bridge's handlers, to the reference storage agent on loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/internal/connectbridge/upload_test_support.h"
#include "tools/storage-agent/test_client.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using storageagent::testclient::manifestOf;
using storageagent::testclient::pattern;
using testing::Answer;
using testing::errorBody;

constexpr std::int64_t kChunkSize = testing::kUploadChunkSize;

// The body of a file's manifest request; the manifest's own path is one the bridge must not use.
std::string fileManifest(const std::string& path, const std::string& bytes) {
  const std::string manifest = base::json::encode(manifestOf(bytes, "any/name", kChunkSize)).value();
  return "{\"path\":" + base::json::encode(path).value() + ",\"manifest\":" + manifest + "}";
}

class FolderUpload : public testing::AgentUploadTest {
 protected:
  // A folder upload of `files` files under "Photos".
  void open(std::int64_t files, std::int64_t bytes, std::chrono::milliseconds historyDelay = 1h) {
    start({}, 1ms, Options{.historyDelay = historyDelay});
    token_ = bootstrap("f-1", "Photos", true, files, bytes);
  }

  Answer putFile(const std::string& path, const std::string& bytes) const {
    return t().call("PUT", "f-1", "/files/manifest", token_, fileManifest(path, bytes));
  }
  Answer putChunk(const std::string& fileID, const std::string& bytes, std::size_t index) const {
    const std::string body = bytes.substr(index * kChunkSize, kChunkSize);
    return t().call("PUT", "f-1", "/files/" + fileID + "/chunks/" + std::to_string(index), token_, body,
                    {{"Content-Length", std::to_string(body.size())}});
  }
  Answer complete(const std::string& fileID) const {
    return t().call("POST", "f-1", "/files/" + fileID + "/complete", token_);
  }
  std::size_t agentConnections() const {
    std::lock_guard lock(logMu_);
    std::size_t count = 0;
    for (auto at = agentLog_.find("accepted a connection"); at != std::string::npos;
         at = agentLog_.find("accepted a connection", at + 1)) {
      ++count;
    }
    return count;
  }
  bool agentSawHello() const {
    std::lock_guard lock(logMu_);
    return agentLog_.find("hello") != std::string::npos;
  }

  std::string token_;
};

TEST_F(FolderUpload, FilesAddUpIntoTheProgressAndTheFinishedFolderMovesToTheHistory) {
  const std::string a = pattern(3 * kChunkSize, 1), b = pattern(kChunkSize + 10, 2);
  open(2, static_cast<std::int64_t>(a.size() + b.size()), 50ms);
  const auto started = t().clock->now();

  // The file's path is the page's, cleaned; the manifest's own path does not count.
  const auto first = putFile("Photos/./trip//a.bin", a);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"fileId":"1","missingIndexes":[0,1,2],"path":"Photos/trip/a.bin"})"
                        "\n");
  ASSERT_EQ(putChunk("1", a, 0).status, 204);
  ASSERT_EQ(putChunk("1", a, 2).status, 204);

  // The agent keeps what a file already has: opening it again counts those bytes at once.
  const auto again = putFile("Photos/trip/a.bin", a);
  EXPECT_EQ(again.body, R"({"fileId":"2","missingIndexes":[1],"path":"Photos/trip/a.bin"})"
                        "\n");
  ASSERT_EQ(putFile("Photos/b.bin", b).status, 200);
  t().clock->advance(4s);
  ASSERT_EQ(putChunk("3", b, 0).status, 204);

  // Every file has a stream of its own on the transfer's one connection.
  EXPECT_EQ(agentConnections(), 1u);
  auto status = t().status("f-1");
  EXPECT_EQ(status.state, kStateTransferring);
  // Files 1 and 2 are the same file at the agent; each open one counts what it has.
  EXPECT_EQ(status.folderInFlightBytes, 2 * kChunkSize + 2 * kChunkSize + kChunkSize);
  EXPECT_EQ(status.transferredBytes, 0);
  EXPECT_DOUBLE_EQ(status.speedBps, 5.0 * kChunkSize / 4);
  EXPECT_EQ(status.startedAtMs, base::unixMillis(started));

  ASSERT_EQ(putChunk("2", a, 1).status, 204);
  ASSERT_EQ(complete("2").status, 204);
  ASSERT_EQ(putChunk("3", b, 1).status, 204);
  ASSERT_EQ(complete("3").status, 204);
  // Two files done out of two: the stale first stream is still open but the folder is finished.
  status = t().status("f-1");
  EXPECT_EQ(status.state, kStateCompleted);
  EXPECT_EQ(status.filesCompleted, 2);
  EXPECT_EQ(status.transferredBytes, static_cast<std::int64_t>(a.size() + b.size()));
  EXPECT_EQ(status.speedBps, 0);
  EXPECT_EQ(status.completedAtMs, base::unixMillis(t().clock->now()));
  EXPECT_EQ(stored("Photos/trip/a.bin"), a);
  EXPECT_EQ(stored("Photos/b.bin"), b);

  // The page reads the final status for a while; then the row is in the history.
  for (int i = 0; i < 1000 && t().session("f-1"); ++i) std::this_thread::sleep_for(10ms);
  const auto rows = t().bridge->ListTransfers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transferId, "f-1");
  EXPECT_EQ(rows[0].path, "Photos");
  EXPECT_EQ(rows[0].state, kStateCompleted);
  EXPECT_EQ(rows[0].transferredBytes, status.transferredBytes);
  EXPECT_EQ(rows[0].totalBytes, status.totalBytes);
}

TEST_F(FolderUpload, RefusalsChangeNothingAndDialNothing) {
  const std::string a = pattern(kChunkSize, 3);
  open(1, kChunkSize);
  const std::string notJSON = "{\"path\":";
  const struct {
    std::string name;
    Answer answer;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", t().call("PUT", "f-1", "/files/manifest", token_, notJSON), 400, "manifest is not valid JSON"},
      {"escape", putFile("../x", a), 400,
       "file path is not inside this transfer's folder: assignment path escapes the portal root"},
      {"sibling folder", putFile("Photos2/x", a), 400,
       "file path is not inside this transfer's folder: path escapes the authorized virtual root"},
      {"chunk of no file", putChunk("1", a, 0), 409, "no manifest has been submitted for this file yet"},
      {"completion of no file", complete("7"), 409, "no manifest has been submitted for this file yet"},
      {"single-file manifest", t().call("PUT", "f-1", "/manifest", token_, "{}"), 409,
       "this transfer is folder-scoped; use PUT /v1/transfers/{id}/files/manifest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name;
    EXPECT_EQ(c.answer.body, errorBody(c.error)) << c.name;
  }
  EXPECT_FALSE(agentSawHello());
  EXPECT_EQ(t().status("f-1").state, kStateIdle);

  ASSERT_EQ(putFile("Photos/a.bin", a).status, 200);
  EXPECT_EQ(t().call("PUT", "f-1", "/files/1/chunks/x", token_, "").body,
            errorBody("chunk index must be an integer"));
  EXPECT_EQ(putChunk("1", a + a, 1).body, errorBody("chunk index is outside manifest"));
  EXPECT_EQ(t().status("f-1").folderInFlightBytes, 0);

  // A single-file transfer has no files.
  const std::string single = bootstrap("s-1", "docs/a.bin");
  EXPECT_EQ(t().call("PUT", "s-1", "/files/manifest", single, fileManifest("docs/a.bin", a)).body,
            errorBody("this transfer is not folder-scoped; use PUT /v1/transfers/{id}/manifest"));
}

TEST_F(FolderUpload, ACancelClosesTheOpenFilesAndAnswersTheirRequests) {
  const std::string a = pattern(2 * kChunkSize, 4);
  open(2, 2 * kChunkSize);
  ASSERT_EQ(putFile("Photos/a.bin", a).status, 200);
  ASSERT_EQ(putChunk("1", a, 0).status, 204);
  ASSERT_EQ(t().call("POST", "f-1", "/cancel", token_).status, 200);

  const auto cancelled = errorBody("This transfer was cancelled in Quorin Rededez.", "transfer_cancelled");
  EXPECT_EQ(putChunk("1", a, 1).body, cancelled);
  EXPECT_EQ(complete("1").body, cancelled);
  EXPECT_EQ(putFile("Photos/b.bin", a).body, cancelled);
  const auto status = t().status("f-1");
  EXPECT_EQ(status.state, kStateCancelled);
  EXPECT_EQ(status.filesTotal, 2);
  EXPECT_EQ(stored("Photos/a.bin"), "<missing>");
}

}  // namespace
}  // namespace connectbridge
