/*
 * Runs a real agent inside the test process on a loopback port and drives it with a test client,
 * one frame at a time. A test starts the agent, writes an assignment into its data folder,
 * connects with the access that assignment yields and opens a stream per hello. It then compares
 * the agent's answers, and often the stored file, with what it expects. Starting the agent again
 * keeps the temporary folder, which is how the tests show what outlives an agent.
 */
#include "tools/storage-agent/agent_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/session_payload.h"
#include "tools/storage-agent/test_client.h"

namespace storageagent {
namespace {

using namespace std::chrono_literals;
using testclient::bytesOf;
using testclient::ClientStream;
using testclient::helloFor;
using testclient::manifestOf;
using testclient::pattern;

// Small enough that kFile, at 3 * 1024 + 100 = 3172 bytes, still gives several chunks: indexes 0
// to 2 with 1024 bytes and index 3 with 100.
constexpr std::int64_t kChunk = 1024;
// Three whole chunks and a short fourth.
const std::string kFile = pattern(3 * kChunk + 100, 7);

// One acknowledgement cut down to the fields the tests compare. An accepted completion is
// acknowledged with index 0, so it looks the same as an accepted chunk 0; just its place in the
// order tells them apart.
struct Verdict {
  bool accepted;
  std::int64_t index;
  std::string error;
  bool operator==(const Verdict&) const = default;
};

// Lets GoogleTest print a failed comparison readably, as in "refused 1 checksum mismatch".
std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  return out << (v.accepted ? "accepted " : "refused ") << v.index << (v.error.empty() ? "" : " " + v.error);
}

// Gives each test its own PKI and data folder. The agent is not started by SetUp, because each
// test picks the fault switches it runs with.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testpki::writeTestPKI(pkiDir()).has_value()); }
  void TearDown() override {
    if (agent_) agent_->close();
  }

  std::string pkiDir() const { return temp_.path() + "/pki"; }
  std::string dataDir() const { return temp_.path() + "/data"; }

  // Closes a running agent first, so that two never share the data folder. The new one gets a port
  // of its own, so tests must connect again after this call. A failed start ends this helper but
  // not the test that called it.
  void startAgent(FaultSwitches faults = {}) {
    if (agent_) agent_->close();
    auto started = AgentServer::start(
        {.listenAddress = "127.0.0.1:0", .pkiDir = pkiDir(), .dataDir = dataDir(), .faults = faults});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    agent_ = std::move(*started);
  }

  // Fills in what all assignments here share. A request without a token gets one made from its id,
  // such as "secret-t-up", so different transfers have different tokens. If assigning fails, the
  // test is marked as failed and goes on with an empty access.
  transfer::directTransferAccess assignTransfer(AssignRequest request) {
    request.dataDir = dataDir();
    request.pkiDir = pkiDir();
    request.address = agent_ ? agent_->address() : "127.0.0.1:1";
    if (request.token.empty()) request.token = "secret-" + request.transferId;
    auto payload = assign(request, std::chrono::system_clock::now());
    EXPECT_TRUE(payload.has_value()) << payload.error().message();
    return payload.value_or(transfer::directTransferAccess{});
  }

  transfer::directTransferAccess assignUpload(const std::string& id, const std::string& path) {
    return assignTransfer({.transferId = id, .operation = "upload", .path = path, .chunkSizeBytes = kChunk});
  }
  transfer::directTransferAccess assignDownload(const std::string& id, const std::string& path) {
    return assignTransfer({.transferId = id, .operation = "download", .path = path, .chunkSizeBytes = kChunk});
  }

  // Takes the address from the running agent and not from the payload, so an access made before a
  // restart still reaches the new agent. Returns null on failure, which callers must check before
  // they open a stream.
  std::shared_ptr<quic::Connection> connect(const transfer::directTransferAccess& payload) {
    auto connection = testclient::connect(payload, agent_->address());
    EXPECT_TRUE(connection.has_value()) << connection.error().message();
    return connection.value_or(nullptr);
  }

  std::string stored(const std::string& path) const {
    return base::readFile(dataDir() + "/" + path).value_or("<none>");
  }

  // Sends the chunks of `indexes` one after another, then reads their acknowledgements.
  static std::vector<Verdict> sendChunks(ClientStream& stream, const transfer::Manifest& manifest,
                                         std::string_view file, const std::vector<std::int64_t>& indexes) {
    for (const std::int64_t index : indexes) {
      // Indexes must be within the manifest, as at() throws otherwise; a test that needs a chunk
      // outside it builds the frame itself.
      const auto& chunk = manifest.chunks->at(static_cast<std::size_t>(index));
      EXPECT_TRUE(stream.sendChunk(chunk, bytesOf(file, chunk)).has_value());
    }
    return readVerdicts(stream, indexes.size());
  }

  // Stops at the first acknowledgement that cannot be read. The shorter list then also fails the
  // caller's comparison, which shows how far the stream got.
  static std::vector<Verdict> readVerdicts(ClientStream& stream, std::size_t count) {
    std::vector<Verdict> verdicts;
    for (std::size_t i = 0; i < count; ++i) {
      auto ack = stream.readAck();
      if (!ack) {
        ADD_FAILURE() << "acknowledgement " << i << ": " << ack.error().message();
        break;
      }
      verdicts.push_back({ack->accepted, ack->index, ack->error});
    }
    return verdicts;
  }

  static ClientStream openStream(quic::Connection& connection) {
    auto stream = ClientStream::open(connection);
    EXPECT_TRUE(stream.has_value()) << stream.error().message();
    return std::move(stream.value());
  }

  testsupport::TempDir temp_;
  // Declared after temp_ and so destroyed before it, while the folder the agent works in still
  // exists.
  std::unique_ptr<AgentServer> agent_;
};

// The expected verdicts when nothing is refused: accepted({0, 2}) stands for {true, 0, ""} and
// {true, 2, ""}.
std::vector<Verdict> accepted(std::vector<std::int64_t> indexes) {
  std::vector<Verdict> verdicts;
  for (const auto index : indexes) verdicts.push_back({true, index, ""});
  return verdicts;
}

// Covers the whole round: upload, completion, download over the same connection, and a second
// download from a restarted agent.
TEST_F(AgentTest, UploadThenDownloadGivesBackTheSameBytes) {
  startAgent();
  const auto upload = assignUpload("t-up", "docs/report.bin");
  const auto manifest = manifestOf(kFile, upload.path, kChunk);
  auto connection = connect(upload);
  ASSERT_TRUE(connection);

  ClientStream up = openStream(*connection);
  auto accept = up.hello(helloFor(upload, manifest));
  ASSERT_TRUE(accept.has_value()) << accept.error().message();
  ASSERT_TRUE(accept->accepted) << accept->error;
  // Nothing is stored yet, so all four chunks are asked for.
  EXPECT_EQ(accept->missingIndexes, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(sendChunks(up, manifest, kFile, {0, 1, 2, 3}), accepted({0, 1, 2, 3}));
  EXPECT_EQ(stored("docs/report.bin"), "<none>") << "nothing is in place before the completion";
  ASSERT_TRUE(up.sendComplete().has_value());
  // This is the answer to the completion frame, not to chunk 0. The file must be in place once it
  // has been read, as the next line checks.
  EXPECT_EQ(readVerdicts(up, 1), accepted({0}));
  EXPECT_EQ(stored("docs/report.bin"), kFile);

  // A download over the same connection, as the bridge's pool would reuse it.
  const auto download = assignDownload("t-down", "docs//report.bin");
  ClientStream down = openStream(*connection);
  auto offered = down.hello(helloFor(download));
  ASSERT_TRUE(offered.has_value()) << offered.error().message();
  ASSERT_TRUE(offered->accepted) << offered->error;
  // The download was assigned as "docs//report.bin"; the manifest must carry the cleaned path,
  // which is also the one the upload used.
  EXPECT_EQ(offered->manifest.path, "docs/report.bin");
  EXPECT_EQ(offered->manifest.size, manifest.size);
  EXPECT_EQ(offered->manifest.chunkSizeBytes, kChunk);
  EXPECT_EQ(offered->manifest.chunks, manifest.chunks);
  auto bytes = down.download(offered->manifest);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, kFile);

  // A new agent offers the digests the upload verified, which it kept beside the data.
  startAgent();
  // The access was made before the restart, so this also shows that the new agent finds an
  // assignment written while the old one ran.
  auto again = connect(download);
  ASSERT_TRUE(again);
  ClientStream later = openStream(*again);
  auto reoffered = later.hello(helloFor(download));
  ASSERT_TRUE(reoffered.has_value() && reoffered->accepted);
  EXPECT_EQ(reoffered->manifest, offered->manifest);
  auto rebytes = later.download(reoffered->manifest);
  ASSERT_TRUE(rebytes.has_value()) << rebytes.error().message();
  EXPECT_EQ(*rebytes, kFile);
  EXPECT_TRUE(std::filesystem::exists(DataFolder(dataDir()).digestsDir()));
}

// One assignment for the folder "Photos" covers both files. Each hello names its own file in the
// manifest, and one connection serves both streams.
TEST_F(AgentTest, FolderScopedUploadsStoreEachFileUnderItsOwnPath) {
  startAgent();
  const auto folder = assignTransfer({.transferId = "t-folder",
                                      .operation = "upload",
                                      .path = "Photos",
                                      .chunkSizeBytes = kChunk,
                                      .folderScoped = true});
  auto connection = connect(folder);
  ASSERT_TRUE(connection);
  for (const std::string path : {"Photos/a.jpg", "Photos/2024/b.jpg"}) {
    SCOPED_TRACE(path);
    // The 1025 bytes make a full chunk and a second one of a single byte. The path lengths, 12 and
    // 17, give the two files different patterns, so a mix-up between them would show.
    const std::string file = pattern(kChunk + 1, static_cast<unsigned>(path.size()));
    const auto manifest = manifestOf(file, path, kChunk);
    ClientStream stream = openStream(*connection);
    auto accept = stream.hello(helloFor(folder, manifest));
    ASSERT_TRUE(accept.has_value() && accept->accepted) << (accept ? accept->error : accept.error().message());
    EXPECT_EQ(sendChunks(stream, manifest, file, {0, 1}), accepted({0, 1}));
    ASSERT_TRUE(stream.sendComplete().has_value());
    EXPECT_EQ(readVerdicts(stream, 1), accepted({0}));
    EXPECT_EQ(stored(path), file);
  }
}

// Leaves an upload unfinished, offers a changed file at the same path, then restarts the agent and
// finishes the first file.
TEST_F(AgentTest, ASecondUploadIsToldOnlyTheChunksStillMissingEvenAfterARestart) {
  startAgent();
  const auto upload = assignUpload("t-resume", "big.bin");
  const auto manifest = manifestOf(kFile, upload.path, kChunk);
  {
    auto connection = connect(upload);
    ASSERT_TRUE(connection);
    ClientStream first = openStream(*connection);
    ASSERT_TRUE(first.hello(helloFor(upload, manifest)).has_value());
    EXPECT_EQ(sendChunks(first, manifest, kFile, {0, 2}), accepted({0, 2}));

    // Another file at the same path shares only the chunks whose bytes are the same.
    std::string changed = kFile;
    // Offset 2 * 1024 + 5 = 2053 lies in chunk 2, which covers 2048 to 3071, so just that chunk's
    // digest changes.
    changed[2 * kChunk + 5] ^= 1;
    ClientStream other = openStream(*connection);
    auto accept = other.hello(helloFor(upload, manifestOf(changed, upload.path, kChunk)));
    ASSERT_TRUE(accept.has_value() && accept->accepted);
    // Chunks 0 and 2 are stored, but the stored chunk 2 does not match the changed file. Chunk 0
    // is the one that can be reused, which leaves 1, 2 and 3.
    EXPECT_EQ(accept->missingIndexes, (std::vector<std::int64_t>{1, 2, 3}));
  }

  startAgent();  // a new agent on the same data folder
  auto connection = connect(upload);
  ASSERT_TRUE(connection);
  ClientStream second = openStream(*connection);
  auto accept = second.hello(helloFor(upload, manifest));
  ASSERT_TRUE(accept.has_value() && accept->accepted);
  // Both stored chunks still count for the original file, although a different manifest was
  // offered for this path in between.
  EXPECT_EQ(accept->missingIndexes, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(sendChunks(second, manifest, kFile, {1, 3}), accepted({1, 3}));
  ASSERT_TRUE(second.sendComplete().has_value());
  EXPECT_EQ(readVerdicts(second, 1), accepted({0}));
  EXPECT_EQ(stored("big.bin"), kFile);
}

// Pins the exact wording of each refusal. All cases go over one connection with a stream each, so
// the test also shows that a refusal ends its stream and leaves the connection usable.
TEST_F(AgentTest, HellosTheAgentRefusesAndWhy) {
  startAgent();
  const auto upload = assignUpload("t-up", "docs/a.bin");
  const auto folder = assignTransfer({.transferId = "t-folder",
                                      .operation = "upload",
                                      .path = "Photos",
                                      .chunkSizeBytes = kChunk,
                                      .folderScoped = true});
  const auto download = assignDownload("t-down", "docs/missing.bin");
  // With a lifetime of zero seconds the assignment has run out by the time its hello arrives.
  const auto expired = assignTransfer(
      {.transferId = "t-old", .operation = "download", .path = "docs/a.bin", .expiresIn = std::chrono::seconds(0)});
  const auto manifest = manifestOf(kFile, "docs/a.bin", kChunk);

  struct Case {
    const char* name;
    transfer::transferHello hello;
    std::string reason;
  };
  // Takes the hello by value, so a change made for one case does not reach the others.
  auto with = [](transfer::transferHello hello, auto change) {
    change(hello);
    return hello;
  };
  // "Photos2/x.jpg" begins with the same letters as the folder "Photos" without being inside it,
  // so a plain prefix comparison would let it through. The unknown transfer is answered as not
  // ready, not as unknown.
  const Case cases[] = {
      {"no assignment", with(helloFor(upload, manifest), [](auto& h) { h.transferId = "t-unknown"; }),
       "assignment is not ready"},
      {"wrong token", with(helloFor(upload, manifest), [](auto& h) { h.token = "guess"; }),
       "transfer token does not match the assignment"},
      {"wrong operation", with(helloFor(upload), [](auto& h) { h.operation = "download"; }),
       "operation download is not allowed: the transfer is assigned for upload"},
      {"another path", with(helloFor(upload, manifest), [](auto& h) { h.manifest.path = "docs/b.bin"; }),
       "upload path \"docs/b.bin\" does not match the assigned path \"docs/a.bin\""},
      {"outside the folder", with(helloFor(folder, manifest), [](auto& h) { h.manifest.path = "Photos2/x.jpg"; }),
       "upload path \"Photos2/x.jpg\" is outside the assigned folder \"Photos\": path escapes the authorized virtual "
       "root"},
      {"other chunk size", helloFor(upload, manifestOf(kFile, "docs/a.bin", 2 * kChunk)),
       "invalid upload manifest: manifest chunk size 2048 does not match assignment chunk size 1024"},
      {"expired", helloFor(expired), "transfer assignment has expired"},
      {"no such file", helloFor(download), "file \"docs/missing.bin\" not found on this storage agent"},
      {"newer protocol", with(helloFor(upload, manifest), [](auto& h) { h.version = 2; }),
       "unsupported protocol version 2"},
  };
  // The connection is made with the access of one transfer, yet it carries the hellos of the
  // others: the token is checked per stream.
  auto connection = connect(upload);
  ASSERT_TRUE(connection);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientStream stream = openStream(*connection);
    auto accept = stream.hello(c.hello);
    ASSERT_TRUE(accept.has_value()) << accept.error().message();
    EXPECT_FALSE(accept->accepted);
    EXPECT_EQ(accept->error, c.reason);
    EXPECT_TRUE(accept->missingIndexes.empty());
  }
}

// Sends good, bad and early frames in one go. The agent has to answer each in the order it was
// sent, and a refused frame must not end the stream.
TEST_F(AgentTest, AcknowledgementsFollowFrameOrderWithEachFramesVerdict) {
  startAgent();
  const auto upload = assignUpload("t-up", "a.bin");
  const auto manifest = manifestOf(kFile, upload.path, kChunk);
  auto connection = connect(upload);
  ASSERT_TRUE(connection);
  ClientStream stream = openStream(*connection);
  ASSERT_TRUE(stream.hello(helloFor(upload, manifest)).has_value());

  const auto& chunks = *manifest.chunks;
  std::string damaged(bytesOf(kFile, chunks[1]).size(), '\0');
  std::memcpy(damaged.data(), bytesOf(kFile, chunks[1]).data(), damaged.size());
  // Flips one bit and keeps the length, so the digest check is the one that fails.
  damaged[10] ^= 0x20;
  transfer::Chunk beyond = chunks[3];
  // The manifest ends at index 3, so 9 is outside it, while the bytes sent with it are those of a
  // real chunk.
  beyond.index = 9;

  // Every frame goes out before any acknowledgement is read.
  ASSERT_TRUE(stream.sendChunk(chunks[0], bytesOf(kFile, chunks[0])));
  ASSERT_TRUE(stream.sendChunk(chunks[1], std::as_bytes(std::span(damaged))));
  // The same chunk with its right bytes is accepted, so a checksum refusal can be made good on the
  // same stream.
  ASSERT_TRUE(stream.sendChunk(chunks[1], bytesOf(kFile, chunks[1])));
  ASSERT_TRUE(stream.sendChunk(beyond, bytesOf(kFile, chunks[3])));
  // Chunk 2 goes out with the 100 bytes of chunk 3, where the manifest has 1024.
  ASSERT_TRUE(stream.sendChunk(chunks[2], bytesOf(kFile, chunks[3])));
  // Too early: chunks 0 and 1 are stored by now and 2 and 3 are not, hence "2 of 4 chunks are
  // missing". The stream must stay open for them and for a second completion.
  ASSERT_TRUE(stream.sendComplete());
  ASSERT_TRUE(stream.sendChunk(chunks[2], bytesOf(kFile, chunks[2])));
  ASSERT_TRUE(stream.sendChunk(chunks[3], bytesOf(kFile, chunks[3])));
  ASSERT_TRUE(stream.sendComplete());

  const std::vector<Verdict> expected = {
      {true, 0, ""},
      {false, 1, "checksum mismatch"},
      {true, 1, ""},
      {false, 9, "chunk index is outside the manifest"},
      {false, 2, "chunk length does not match the manifest"},
      {false, 0, "upload is incomplete: 2 of 4 chunks are missing"},
      {true, 2, ""},
      {true, 3, ""},
      {true, 0, ""},
  };
  EXPECT_EQ(readVerdicts(stream, expected.size()), expected);
  EXPECT_EQ(stored("a.bin"), kFile);
}

// Each attempt opens a new stream, because a refused hello ends the one it came on. With a count
// of 2, attempts 0 and 1 are refused and the third goes through with nothing else changed.
TEST_F(AgentTest, NotReadySwitchRefusesTheFirstHellos) {
  startAgent({.notReady = 2});
  const auto upload = assignUpload("t-up", "a.bin");
  const auto manifest = manifestOf(kFile, upload.path, kChunk);
  auto connection = connect(upload);
  ASSERT_TRUE(connection);
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    ClientStream stream = openStream(*connection);
    auto accept = stream.hello(helloFor(upload, manifest));
    ASSERT_TRUE(accept.has_value()) << accept.error().message();
    answers.push_back(accept->accepted ? "accepted" : accept->error);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"assignment is not ready", "assignment is not ready", "accepted"}));
}

// Chunk 1 is sent twice with correct bytes and refused both times, while chunk 2 between them is
// accepted.
TEST_F(AgentTest, RefuseChunkSwitchRefusesThatChunkEveryTime) {
  startAgent({.refuseChunk = 1});
  const auto upload = assignUpload("t-up", "a.bin");
  const auto manifest = manifestOf(kFile, upload.path, kChunk);
  auto connection = connect(upload);
  ASSERT_TRUE(connection);
  ClientStream stream = openStream(*connection);
  ASSERT_TRUE(stream.hello(helloFor(upload, manifest)).has_value());
  const std::string refused = "chunk 1 refused by the --refuse-chunk switch";
  EXPECT_EQ(sendChunks(stream, manifest, kFile, {0, 1, 2, 1}),
            (std::vector<Verdict>{{true, 0, ""}, {false, 1, refused}, {true, 2, ""}, {false, 1, refused}}));
}

TEST_F(AgentTest, DropAfterBytesSwitchClosesTheConnectionOnce) {
  // The limit is 1024 + 300 = 1324 bytes. Chunk 0 stays below it; chunk 1 would bring the total to
  // 2048, so the agent drops the connection during that chunk.
  startAgent({.dropAfterBytes = kChunk + 300});
  const auto upload = assignUpload("t-up", "a.bin");
  const auto manifest = manifestOf(kFile, upload.path, kChunk);
  auto connection = connect(upload);
  ASSERT_TRUE(connection);
  {
    ClientStream stream = openStream(*connection);
    ASSERT_TRUE(stream.hello(helloFor(upload, manifest)).has_value());
    EXPECT_EQ(sendChunks(stream, manifest, kFile, {0}), accepted({0}));
    // The results are ignored because the connection may close while these frames are still being
    // sent.
    for (const auto index : {1, 2, 3})
      (void)stream.sendChunk(manifest.chunks->at(index), bytesOf(kFile, manifest.chunks->at(index)));
    EXPECT_FALSE(stream.readAck().has_value()) << "chunk 1 is never acknowledged";
  }
  ASSERT_TRUE(connection->done().waitFor(10s));
  const auto why = connection->closeError();
  ASSERT_TRUE(why.has_value());
  // An application close means the agent ended the connection on purpose, unlike a timeout or a
  // transport error.
  EXPECT_TRUE(why->is(base::Kind::QuicApplicationClose)) << why->message();
  EXPECT_NE(why->message().find("storage agent dropped the connection"), std::string::npos) << why->message();

  // The next attempt goes through and resumes after the chunk that made it.
  auto again = connect(upload);
  ASSERT_TRUE(again);
  ClientStream stream = openStream(*again);
  auto accept = stream.hello(helloFor(upload, manifest));
  ASSERT_TRUE(accept.has_value() && accept->accepted);
  EXPECT_EQ(accept->missingIndexes, (std::vector<std::int64_t>{1, 2, 3}));
  // These chunks add up to 1024 + 1024 + 100 = 2148 bytes, more than the limit of 1324, so they
  // pass just because the switch has already been used up.
  EXPECT_EQ(sendChunks(stream, manifest, kFile, {1, 2, 3}), accepted({1, 2, 3}));
  ASSERT_TRUE(stream.sendComplete());
  EXPECT_EQ(readVerdicts(stream, 1), accepted({0}));
  EXPECT_EQ(stored("a.bin"), kFile);
}

TEST_F(AgentTest, AckDelaySwitchHoldsEachAcknowledgement) {
  startAgent({.ackDelay = 150ms});
  const auto upload = assignUpload("t-up", "a.bin");
  const auto manifest = manifestOf(kFile, upload.path, kChunk);
  auto connection = connect(upload);
  ASSERT_TRUE(connection);
  ClientStream stream = openStream(*connection);
  ASSERT_TRUE(stream.hello(helloFor(upload, manifest)).has_value());
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(sendChunks(stream, manifest, kFile, {0, 1}), accepted({0, 1}));
  // Both chunks are sent before an acknowledgement is read, so 300 ms shows that the two delays
  // follow each other instead of overlapping. With a lower bound alone, a slow machine cannot fail
  // the test.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2 * 150ms);
}

// Writes the file straight into the data folder before an agent runs, so these downloads are of a
// file that no upload stored.
class DownloadFaultTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(base::makeDirectories(dataDir() + "/docs", 0755).has_value());
    ASSERT_TRUE(base::writeFileAtomic(dataDir() + "/docs/a.bin", kFile, 0644).has_value());
  }
};

// Chunk 0 must arrive whole and chunk 1 damaged. The second attempt, on a new stream, must go the
// same way, since this switch is not used up by working once.
TEST_F(DownloadFaultTest, CorruptDownloadChunkSwitchBreaksThatChunkEachTime) {
  startAgent({.corruptDownloadChunk = 1});
  const auto download = assignDownload("t-down", "docs/a.bin");
  auto connection = connect(download);
  ASSERT_TRUE(connection);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ClientStream stream = openStream(*connection);
    auto offered = stream.hello(helloFor(download));
    ASSERT_TRUE(offered.has_value() && offered->accepted);
    const auto& chunks = *offered->manifest.chunks;
    auto first = stream.readChunk();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(transfer::VerifyChunk(std::as_bytes(std::span(first->second)), first->first.sha256));
    ASSERT_TRUE(stream.acknowledge({.accepted = true}));

    auto second = stream.readChunk();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->first.index, 1);
    // The header still carries the true digest, which is what lets a client notice the damage.
    EXPECT_EQ(second->first.sha256, chunks[1].sha256);
    EXPECT_FALSE(transfer::VerifyChunk(std::as_bytes(std::span(second->second)), second->first.sha256));
    std::string original(reinterpret_cast<const char*>(bytesOf(kFile, chunks[1]).data()), chunks[1].length);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < original.size(); ++i) differing += original[i] != second->second[i] ? 1 : 0;
    // Exactly one byte may differ, so the rest of the chunk must be as stored.
    EXPECT_EQ(differing, 1u);
    ASSERT_TRUE(stream.acknowledge({.accepted = false, .index = 1, .error = "checksum mismatch"}));
    EXPECT_FALSE(stream.readChunk().has_value()) << "the agent stops after a refused chunk";
  }
}

TEST_F(DownloadFaultTest, DownloadWindowSwitchSendsChunksAheadOfTheirAcknowledgements) {
  startAgent({.downloadWindow = 3});
  const auto download = assignDownload("t-down", "docs/a.bin");
  auto connection = connect(download);
  ASSERT_TRUE(connection);
  ClientStream stream = openStream(*connection);
  auto offered = stream.hello(helloFor(download));
  ASSERT_TRUE(offered.has_value() && offered->accepted);
  std::string file;
  // With the default window of 1 this loop would wait for chunk 1 without end, since chunk 0 has
  // not been acknowledged.
  for (std::int64_t index = 0; index < 3; ++index) {
    auto chunk = stream.readChunk();
    ASSERT_TRUE(chunk.has_value()) << "chunk " << index << " before any acknowledgement: " << chunk.error().message();
    EXPECT_EQ(chunk->first.index, index);
    file += chunk->second;
  }
  for (std::int64_t index = 0; index < 3; ++index) ASSERT_TRUE(stream.acknowledge({.accepted = true, .index = index}));
  auto last = stream.readChunk();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first.index, 3);
  file += last->second;
  ASSERT_TRUE(stream.acknowledge({.accepted = true, .index = 3}));
  // The completion comes as a frame of its own after the last chunk, and readChunk returns it with
  // its kind set.
  auto end = stream.readChunk();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->first.kind, "complete");
  EXPECT_EQ(file, kFile);
}

TEST_F(DownloadFaultTest, DropAfterBytesSwitchCutsADownloadOnce) {
  // The limit is 2 * 1024 + 10 = 2058 bytes: chunks 0 and 1 make 2048 and pass, and chunk 2 is cut
  // after 10 bytes.
  startAgent({.dropAfterBytes = 2 * kChunk + 10});
  const auto download = assignDownload("t-down", "docs/a.bin");
  auto connection = connect(download);
  ASSERT_TRUE(connection);
  {
    ClientStream stream = openStream(*connection);
    auto offered = stream.hello(helloFor(download));
    ASSERT_TRUE(offered.has_value() && offered->accepted);
    EXPECT_FALSE(stream.download(offered->manifest).has_value());
  }
  ASSERT_TRUE(connection->done().waitFor(10s));
  EXPECT_TRUE(connection->closeError().value_or(base::Error("")).is(base::Kind::QuicApplicationClose));

  auto again = connect(download);
  ASSERT_TRUE(again);
  ClientStream stream = openStream(*again);
  auto offered = stream.hello(helloFor(download));
  ASSERT_TRUE(offered.has_value() && offered->accepted);
  // This download brings the whole file, 3172 bytes and so more than the limit, from the same
  // agent; it succeeds because the cut happens once per run.
  auto bytes = stream.download(offered->manifest);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, kFile);
}

}  // namespace
}  // namespace storageagent
