// Downloads driven by the bridge, from the reference storage agent on loopback, with the settings,
// the disk query and the history delay in the test's hands; and the transfer list they end in.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/connectbridge/bridge_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/session_payload.h"
#include "tools/storage-agent/test_client.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using storageagent::testclient::pattern;
using testing::errorBody;
using testing::TestBridge;

constexpr std::int64_t kChunkSize = 65536;  // the smallest chunks an agent may send
// Longer than a test runs, so a finished session stays live and its status can still be read
// without racing the move to the history.
constexpr auto kLongDelay = std::chrono::hours(1);

using testing::MemoryPreferences;
using testsupport::filesBelow;

// Waits for a condition that the run tasks make true; fails the test after 20 seconds.
template <class Condition>
void waitUntil(const Condition& condition, std::string_view what) {
  // A steady clock keeps the limit independent of changes to the system time. Giving up records a
  // failure but does not end the test: the caller goes on with the condition still false.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// What a start request needs: bootstrap() fills in the token from the payload it gave to the
// bridge, and startDownload() sends it along with the id.
struct Download {
  std::string id, token;
};

// A test calls start() first, since bridge_ and agent_ are empty until then. It then puts files in
// the agent's folder with store(), announces a transfer with bootstrap(), and drives it with run()
// or runToHistory().
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testpki::writeTestPKI(pki_.path())); }

  // The bridge goes first, while the agent its runs talk to is still up. The disk query test also
  // calls this by hand before the framework does, so a second call with an empty agent_ has to
  // work.
  void TearDown() override {
    bridge_.reset();
    if (agent_) agent_->close();
    agent_.reset();
  }

  // A fresh agent and bridge. Retries are on (3 attempts, no pause between them); the history
  // waits `historyDelay` after a run.
  void start(std::chrono::milliseconds historyDelay, storageagent::FaultSwitches faults = {},
             DiskUsageFunc diskUsage = {}) {
    // Port 0 lets the system pick a free port; bootstrap() asks the agent for the resulting
    // address.
    auto agent = storageagent::AgentServer::start(
        {.listenAddress = "127.0.0.1:0", .pkiDir = pki_.path(), .dataDir = data_.path(), .faults = faults});
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);

    // The settings are saved before the bridge is built on the same preferences object; later
    // edits go through change().
    settings_.downloadDirectory = downloads_.path();
    settings_.retryEnabled = true;
    settings_.retryAttempts = 3;
    (void)preferences_->Save(settings_);
    Options options;
    options.preferences = preferences_;
    options.dialRetryPause = 1ms;
    options.historyDelay = historyDelay;
    options.diskUsage = std::move(diskUsage);
    bridge_.emplace(std::move(options));
  }

  const TestBridge& t() const { return *bridge_; }
  Bridge& bridge() const { return *bridge_->bridge; }

  // The edit is made to the fixture's own copy and the whole set is sent, so the download folder,
  // the retries and earlier edits stay as they were.
  void change(const std::function<void(connectprefs::Preferences&)>& edit) {
    edit(settings_);
    ASSERT_TRUE(bridge().SetPreferences(settings_));
  }

  // Truncating lets a second call for the same path replace the contents, which the test that
  // starts a download twice relies on.
  void store(const std::string& path, const std::string& bytes) const {
    const std::string file = storageagent::DataFolder(data_.path()).fileFor(path);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Creates the assignment in the agent's data folder and posts its payload to the bridge. This
  // does not start the download: the session is idle until startDownload().
  Download bootstrap(const std::string& id, const std::string& path, const std::string& batch = "",
                     std::int64_t batchTotal = 0) const {
    auto payload = storageagent::assign({.dataDir = data_.path(),
                                         .pkiDir = pki_.path(),
                                         .address = agent_->address(),
                                         .transferId = id,
                                         .operation = "download",
                                         .path = path,
                                         .chunkSizeBytes = kChunkSize,
                                         .batchId = batch,
                                         .batchTotal = batchTotal},
                                        std::chrono::system_clock::now());
    // EXPECT rather than ASSERT, because the fatal form can be used only in functions that return
    // void.
    EXPECT_TRUE(payload) << payload.error().message();
    const auto answer = t().serve("POST", "/v1/transfers/" + id + "/session", base::json::encode(*payload).value());
    EXPECT_EQ(answer.status, 204) << answer.body;
    return {id, payload->token};
  }

  testing::Answer startDownload(const Download& d) const { return t().call("POST", d.id, "/start", d.token); }

  // Starts the download and waits for the end of its run: the final status stands while the
  // session waits for its move to the history (or it has moved already).
  void run(const Download& d) const {
    ASSERT_EQ(startDownload(d).status, 202);
    waitUntil([&] { return isFinishedState(t().status(d.id).state) || !t().session(d.id); }, "the run's end");
  }
  // Runs the download and waits until it is in the history.
  void runToHistory(const Download& d) const {
    run(d);
    // Once the session is gone, rowsOf() reads the history row and no longer the live one.
    waitUntil([&] { return !t().session(d.id); }, "the move to the history");
  }

  // One id can have several rows, because two sessions of the same transfer each leave one in the
  // history. The order of the list is kept.
  std::vector<TransferSummary> rowsOf(const std::string& id) const {
    std::vector<TransferSummary> rows;
    for (auto& row : bridge().ListTransfers()) {
      if (row.transferId == id) rows.push_back(std::move(row));
    }
    return rows;
  }

  // Asks for a batch's slot and returns the lease id, whether the lease got the slot or has to
  // wait for it. The label goes into the JSON unescaped, so it must not contain quotes or
  // backslashes.
  std::string leaseFor(const std::string& label) const {
    const auto answer = t().serve("POST", "/v1/leases", R"({"label":")" + label + R"("})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body).at("leaseId").as_string().c_str();
  }

  // Declared first and so destroyed last, after the agent and the bridge that use these folders.
  testsupport::TempDir pki_, data_, downloads_;
  std::shared_ptr<MemoryPreferences> preferences_ = std::make_shared<MemoryPreferences>();
  connectprefs::Preferences settings_ = connectprefs::Default();
  std::unique_ptr<storageagent::AgentServer> agent_;
  std::optional<TestBridge> bridge_;
};

TEST_F(Downloads, AStartIsAnsweredByTheSessionsState) {
  start(kLongDelay);
  // Eight chunks at one chunk per second take about eight seconds, so the second start and the
  // cancel below meet a run that is still going.
  store("docs/slow.bin", pattern(8 * kChunkSize, 1));
  change([](auto& s) { s.maxDownloadBytesPerSecond = kChunkSize; });
  const Download d = bootstrap("d-1", "docs/slow.bin");

  const auto started = startDownload(d);
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, "{\"state\":\"starting\",\"transferredBytes\":0,\"totalBytes\":0,\"speedBps\":0}\n");
  EXPECT_EQ(startDownload(d).body, errorBody("this download has already been started"));
  ASSERT_TRUE(bridge().CancelTransfer("d-1"));
  EXPECT_EQ(startDownload(d).body, errorBody("This transfer was cancelled in Quorin Rededez.", "transfer_cancelled"));

  // bootstrap() makes downloads, so the upload is assigned by hand. Its token is chosen here and
  // matches the session's, which leaves the operation as the reason for the refusal.
  const Download upload{"u-1", "token-u"};
  auto payload = storageagent::assign({.dataDir = data_.path(), .pkiDir = pki_.path(), .address = agent_->address(),
                                       .transferId = "u-1", .operation = "upload", .path = "docs/up.bin",
                                       .token = upload.token},
                                      std::chrono::system_clock::now());
  ASSERT_TRUE(payload);
  ASSERT_EQ(t().serve("POST", "/v1/transfers/u-1/session", base::json::encode(*payload).value()).status, 204);
  EXPECT_EQ(startDownload(upload).body, errorBody("no Quorin Rededez session is bootstrapped for this transfer"));
}

TEST_F(Downloads, CancellingAPausedDownloadEndsItCancelledWithNothingOnDisk) {
  start(1ms);
  const std::string bytes = pattern(16 * kChunkSize, 2);
  store("docs/held.bin", bytes);
  // One chunk per second: the run is still writing when it is paused and cancelled.
  change([](auto& s) { s.maxDownloadBytesPerSecond = kChunkSize; });
  const Download d = bootstrap("d-1", "docs/held.bin");
  ASSERT_EQ(startDownload(d).status, 202);
  // Waiting for written bytes makes the later checks meaningful: the cancelled row must report
  // more than zero, and there is a partial file to remove.
  waitUntil([&] { return t().status("d-1").transferredBytes > 0; }, "the first chunk on disk");

  ASSERT_TRUE(bridge().PauseTransfer("d-1"));
  // Setting a limit must not resume the transfer: the row below is still paused and shows the new
  // limit.
  ASSERT_TRUE(bridge().SetTransferSpeedLimit("d-1", 1000));
  auto live = rowsOf("d-1");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].state, kStatePaused);
  EXPECT_EQ(live[0].currentSpeedLimitBps, 1000);

  ASSERT_TRUE(bridge().CancelTransfer("d-1"));
  waitUntil([&] { return !t().session("d-1"); }, "the move to the history");
  const auto rows = rowsOf("d-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, kStateCancelled);
  EXPECT_GT(rows[0].transferredBytes, 0);
  // The limit belonged to the live transfer; the history row reports none.
  EXPECT_EQ(rows[0].currentSpeedLimitBps, 0);
  // The list must be empty of partial files too. The writer's PartialFile unlinks the file it
  // created when it is destroyed without having been renamed.
  EXPECT_EQ(filesBelow(downloads_.path()), std::vector<std::string>{});
}

TEST_F(Downloads, TheDiskQueryRefusesOrWarnsBeforeAnyByteIsWritten) {
  // The file is 16 KB. With 1 KB free it does not fit. With 100 KB free of 1024 KB, 100 - 16 = 84
  // KB remain, and 84 / 1024 is about 8 %, under the 10 % set below.
  const struct {
    std::string name;
    DiskUsage usage;
    std::string state, error, warning;
  } cases[] = {
      {"does not fit", {.freeBytes = 1024, .totalBytes = 1 << 30}, "failed",
       "not enough disk space: this download needs 16 KB but only 1.0 KB is free on the destination disk", ""},
      {"fits below the warning level", {.freeBytes = 100 << 10, .totalBytes = 1 << 20}, "completed", "",
       "Low disk space: after this download about 84 KB (8 %) will be free on the destination disk, below the 10 % "
       "warning level."},
  };
  // The order of the cases matters: they share one download folder, and the refused case expects
  // it to be empty, which big.bin from the other case would spoil.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The usage is captured by value, so the query does not depend on the loop variable. The long
    // delay keeps the session there for status().
    start(kLongDelay, {}, [usage = c.usage](const std::string&) -> base::Result<DiskUsage> { return usage; });
    change([](auto& s) { s.lowDiskSpacePercent = 10; });
    store("docs/big.bin", pattern(16 << 10, 3));  // one chunk
    const Download d = bootstrap("d-1", "docs/big.bin");
    run(d);
    const auto status = t().status("d-1");
    EXPECT_EQ(status.state, c.state);
    // Refused at once, never retried: no attempt numbers and no "gave up".
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(status.attempt, 0);
    EXPECT_EQ(status.warning, c.warning);
    EXPECT_EQ(rowsOf("d-1").at(0).warning, c.warning);
    // Comparing the whole listing also shows that no partial file was left beside the finished
    // one.
    EXPECT_EQ(filesBelow(downloads_.path()), c.state == "completed" ? std::vector<std::string>{"big.bin"}
                                                                    : std::vector<std::string>{});
    const bool refusalLogged =
        t().log->text().find("Quorin Rededez refused a download that does not fit on the destination disk") !=
        std::string::npos;
    EXPECT_EQ(refusalLogged, c.state == "failed");
    // Ends this case's bridge and agent so that the next start() begins with new ones.
    TearDown();
  }
}

TEST_F(Downloads, AnAgentThatNeverHasTheAssignmentEndsTheRunAfterTwentyDials) {
  // The fault outlasts the 20 attempts named in the expected error, and the 1 ms dial pause set in
  // start() keeps those attempts short.
  start(kLongDelay, {.notReady = 1000});
  store("docs/late.bin", "late");
  const Download d = bootstrap("d-1", "docs/late.bin");
  run(d);
  const auto status = t().status("d-1");
  EXPECT_EQ(status.state, kStateFailed);
  // Only the beginning is compared; what follows the parenthesis is left open.
  EXPECT_TRUE(status.error.starts_with("could not connect to the agent: the storage has no assignment for this "
                                       "transfer after 20 attempts - the transfer was most likely cancelled on the "
                                       "server or has expired ("))
      << status.error;
  // The repeated dials belong to connecting and do not count as attempts, even though retries are
  // on.
  EXPECT_EQ(status.attempt, 0) << "never retried";
  EXPECT_EQ(status.fileName, "");
  EXPECT_NE(t().log->text().find(R"("msg":"Quorin Rededez could not start a download session","transfer_id":"d-1")"),
            std::string::npos);
}

TEST_F(Downloads, AFinishedRunStaysLiveForTheDelayUnlessStartedAgain) {
  // Long enough to start the download again before the move to the history, short enough for the
  // 1200 ms sleep below to outlast it.
  start(1s);
  const std::string bytes = pattern(3 * kChunkSize + 5, 4);
  store("docs/report.pdf", bytes);
  const Download d = bootstrap("d-1", "docs/report.pdf");
  run(d);
  const auto first = t().status("d-1");
  ASSERT_EQ(first.state, kStateCompleted);
  EXPECT_EQ(first.savedPath, downloads_.path() + "/report.pdf");

  // The next run waits for the slot a web batch holds, beyond the first run's delay.
  change([](auto& s) {
    s.queueingEnabled = true;
    s.maxConcurrentTransfers = 1;
  });
  // This lease takes the one slot, so the second run has to queue until the lease is released.
  const std::string lease = leaseFor("holder");
  ASSERT_EQ(startDownload(d).status, 202);
  waitUntil([&] { return t().status("d-1").state == kStateQueued; }, "the second run to queue");
  // The first run's move comes due during this sleep. It must notice that the session has been
  // started again and leave it alone.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(t().session("d-1")) << "the first run's move to the history took the running session";
  EXPECT_EQ(t().status("d-1").state, kStateQueued);

  // Changed while the run is still queued. The new contents are 131072 bytes against 196613
  // before, so leftovers of the longer file would show in the final comparison.
  store("docs/report.pdf", pattern(2 * kChunkSize, 5));
  ASSERT_EQ(t().serve("POST", "/v1/leases/" + lease + "/release").status, 204);
  // With a delay of one second the session may be completed or already gone when polled, so either
  // one ends the wait.
  waitUntil([&] { return t().status("d-1").state == kStateCompleted || !t().session("d-1"); }, "the second run");
  waitUntil([&] { return !t().session("d-1"); }, "the move to the history");
  const auto rows = rowsOf("d-1");
  ASSERT_EQ(rows.size(), 1u);
  // When given nextFreeName, the writer still replaces a file whose device and inode match what it
  // found at the start of the attempt, so the earlier run's file does not push this one to a new
  // name.
  EXPECT_EQ(rows[0].savedPath, first.savedPath) << "the second run reuses the destination";
  EXPECT_EQ(base::readFile(first.savedPath).value(), pattern(2 * kChunkSize, 5));
}

TEST_F(Downloads, AFinishedDownloadDeletedDuringTheDelayNeverReachesTheHistory) {
  start(300ms);
  store("docs/x.bin", "x");
  const Download d = bootstrap("d-1", "docs/x.bin");
  run(d);
  ASSERT_TRUE(bridge().DeleteTransfer("d-1"));
  EXPECT_TRUE(bridge().ListTransfers().empty());
  // 400 ms exceed the 300 ms delay, so a move still pending after the delete would have added its
  // row by now.
  std::this_thread::sleep_for(400ms);  // past the run's move to the history
  EXPECT_TRUE(bridge().ListTransfers().empty());
}

TEST_F(Downloads, TheListShowsLiveThenWaitingThenHistoryNewestFirst) {
  start(1ms);
  // An empty list must encode as an empty array, not as null.
  EXPECT_EQ(base::json::encode(bridge().ListTransfers()).value(), "[]");
  store("docs/old.bin", "old");
  store("docs/new.bin", "new");
  runToHistory(bootstrap("h-old", "docs/old.bin"));
  runToHistory(bootstrap("h-new", "docs/new.bin"));

  // Queueing is turned on after both downloads are done; from here on the first lease holds the
  // single slot and the second has to wait.
  change([](auto& s) {
    s.queueingEnabled = true;
    s.maxConcurrentTransfers = 1;
  });
  (void)leaseFor("running batch");
  const std::string waiting = leaseFor("waiting batch");
  (void)bootstrap("b-2", "docs/new.bin");
  (void)bootstrap("a-1", "docs/old.bin");

  std::vector<std::string> ids;
  for (const auto& row : bridge().ListTransfers()) ids.push_back(row.transferId);
  // Sessions that were bootstrapped but not started count as live. The batch that holds the slot
  // has no row, while the waiting one appears under its lease id with a prefix.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-1", "b-2", "lease:" + waiting, "h-new", "h-old"}));
  const auto historyRow = rowsOf("h-new").at(0);
  EXPECT_EQ(historyRow.state, kStateCompleted);
  EXPECT_EQ(historyRow.operation, "download");
  EXPECT_EQ(historyRow.path, "docs/new.bin");
  EXPECT_EQ(historyRow.savedPath, downloads_.path() + "/new.bin");
  EXPECT_EQ(historyRow.totalBytes, 3);
}

TEST_F(Downloads, DeletingAndClearingTakeOnlyFinishedTransfers) {
  start(1ms);
  store("docs/x.bin", "x");
  runToHistory(bootstrap("twice", "docs/x.bin"));
  runToHistory(bootstrap("twice", "docs/x.bin"));  // a new session of the same transfer: a free name again
  (void)bootstrap("idle", "docs/x.bin");
  (void)bootstrap("stopped", "docs/x.bin");
  // Cancelled without having been started; it still counts as finished, so it can be deleted
  // below.
  ASSERT_TRUE(bridge().CancelTransfer("stopped"));

  // A snapshot to show that the two refused deletes change nothing.
  const auto unchanged = bridge().ListTransfers();
  EXPECT_EQ(bridge().DeleteTransfer("idle").error().message(),
            "transfer \"idle\" is still active - cancel it before deleting it");
  EXPECT_EQ(bridge().DeleteTransfer("lease:abc").error().message(),
            "no transfer \"lease:abc\" is known to Quorin Rededez");
  EXPECT_EQ(bridge().ListTransfers(), unchanged);

  // Each call removes one row, not every row with the id. The first session got the plain name
  // x.bin while it was free, so that path identifies the older row.
  ASSERT_TRUE(bridge().DeleteTransfer("twice"));
  const auto kept = rowsOf("twice");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].savedPath, downloads_.path() + "/x.bin") << "the newer row goes first";
  ASSERT_TRUE(bridge().DeleteTransfer("stopped"));
  EXPECT_FALSE(t().session("stopped"));

  change([](auto& s) {
    s.queueingEnabled = true;
    s.maxConcurrentTransfers = 1;
  });
  (void)leaseFor("running");
  const std::string waiting = leaseFor("waiting");
  (void)bootstrap("done", "docs/x.bin");
  ASSERT_TRUE(bridge().CancelTransfer("done"));
  // Takes the remaining history row and the cancelled session, but neither the idle session nor
  // the batch still waiting for a slot.
  bridge().ClearHistory();
  std::vector<std::string> ids;
  for (const auto& row : bridge().ListTransfers()) ids.push_back(row.transferId);
  EXPECT_EQ(ids, (std::vector<std::string>{"idle", "lease:" + waiting}));
}

TEST_F(Downloads, OnSuccessCleanupPrunesAtOnceAndWaitsForWholeBatches) {
  start(1ms);
  store("docs/x.bin", "x");
  runToHistory(bootstrap("single", "docs/x.bin"));
  // This path was not stored, so the run fails and gives the cleanup a row it must keep.
  runToHistory(bootstrap("missing", "docs/absent.bin"));
  runToHistory(bootstrap("b-1", "docs/x.bin", "batch", 3));
  runToHistory(bootstrap("b-2", "docs/x.bin", "batch", 3));
  ASSERT_EQ(rowsOf("missing").at(0).state, kStateFailed);

  const auto listed = [this] {
    std::vector<std::string> ids;
    for (const auto& row : bridge().ListTransfers()) ids.push_back(row.transferId);
    return ids;
  };
  // The change of setting prunes by itself: the single success goes at once, while the batch stays
  // because two of its three declared files are done.
  change([](auto& s) { s.transferListCleanup = "onSuccess"; });
  EXPECT_EQ(listed(), (std::vector<std::string>{"b-2", "b-1", "missing"})) << "two of three declared files";

  // The third file completes the batch, and its three rows leave together; the failed row remains.
  runToHistory(bootstrap("b-3", "docs/x.bin", "batch", 3));
  EXPECT_EQ(listed(), std::vector<std::string>{"missing"});
  change([](auto& s) { s.transferListCleanup = "manual"; });
  EXPECT_EQ(listed(), std::vector<std::string>{"missing"}) << "pruned rows do not come back";
}

}  // namespace
}  // namespace connectbridge
