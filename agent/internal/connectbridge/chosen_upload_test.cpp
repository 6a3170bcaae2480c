// Uploads of a file picked on this computer, driven by the bridge to the reference storage agent
// on loopback (or to a scripted agent for answers the reference agent never gives), with the
// picker, the settings and the history delay in the test's hands.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/connectbridge/bridge_test_support.h"
#include "agent/internal/transfer/test_agents.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/session_payload.h"
#include "tools/storage-agent/test_client.h"

namespace connectbridge {
namespace {

using namespace std::chrono_literals;
using storageagent::testclient::manifestOf;
using storageagent::testclient::pattern;
using testing::errorBody;
using testing::MemoryPreferences;
using testing::TestBridge;
namespace fs = std::filesystem;

// Test files are sized in multiples of this plus a remainder, so that a short last chunk is
// covered too: 5 * 4096 + 123 is 20603 bytes, which makes five full chunks and a sixth of 123
// bytes.
constexpr std::int64_t kChunkSize = 4096;
constexpr std::string_view kNotRegular = "the chosen path is not a regular file";

// Waits for a condition that the run tasks make true; fails the test after 20 seconds.
template <class Condition>
void waitUntil(const Condition& condition, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // ADD_FAILURE is not fatal and the return leaves only this helper. The calling test goes on
      // after a timeout, so its later expectations may fail as well; the first message names the
      // real cause.
      ADD_FAILURE() << "gave up waiting for " << what;
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

void writeWhole(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A caller
  // can hand the path to the bridge as soon as this returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Points the link at a new target, as the user may do after picking the link.
void repoint(const std::string& link, const std::string& target) {
  // Creating a symlink fails when the name is taken, so the old one goes first. Removing a link
  // deletes the link itself and leaves its target, which lets tests swap the source while the
  // first target stays intact.
  fs::remove(link);
  fs::create_symlink(target, link);
}

// What the picker answers, and what it was asked.
struct Picker {
  // Guards the error, path, calls and openUntil, because the dialog callback and the test body use
  // them at the same time. A test that sets several of them takes this lock itself, so the
  // callback sees them together.
  std::mutex mu;
  std::optional<base::Error> error;  // the picker cannot be shown
  std::string path;                  // empty: the user closes it
  std::vector<std::pair<std::string, std::string>> calls;  // prompt, start folder
  std::optional<base::Signal> openUntil;  // the user answers only once this closes
  // Closed by the first dialog and not renewed, so within one test it tells only that a picker has
  // been shown at least once. Later dialogs have to be counted through asked().
  base::Signal shown;

  void answer(std::string chosen) {
    std::lock_guard lock(mu);
    path = std::move(chosen);
  }
  std::vector<std::pair<std::string, std::string>> asked() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Drops the record of calls but keeps the answer, so the next dialog still returns the same path
  // unless the test changes it.
  void forget() {
    std::lock_guard lock(mu);
    calls.clear();
  }
};

// A preferences file that cannot be read.
class UnreadablePreferences final : public connectprefs::Store {
 public:
  // The text matters: the test that uses this store looks for it, word for word, in the bridge's
  // warning.
  base::Result<connectprefs::Preferences> Load() override {
    return base::fail("read preferences: unexpected end of JSON input");
  }
  base::Status Save(const connectprefs::Preferences&) override { return {}; }
};

// What a scripted agent answers: the hello with these missing indexes (or not at all), every chunk
// with acceptance, and the completion with this refusal (none: accepted).
struct ScriptedAnswer {
  bool answersHello = true;
  // Sent to the bridge as it stands, without a check against the manifest. That is how a test can
  // ask for chunk 7 of a file that has only chunks 0 to 2.
  std::vector<std::int64_t> missing;
  std::string completionRefusal;
};

// Serves one stream: reads the hello, answers it, then acknowledges frames until the bridge ends
// the stream. A failed read or write simply ends the script, since the tests judge the outcome by
// the bridge's status.
void runScript(const ScriptedAnswer& answer, transfer::QuicStreamIO& io) {
  transfer::transferHello hello;
  if (!transfer::readFrame(io, hello)) return;
  if (!answer.answersHello) {
    // Ends its side at once and waits for the bridge to give the stream up.
    (void)io.stream().closeWrite();
    (void)transfer::testagents::readRawFramesToEnd(io);
    return;
  }
  if (!transfer::writeFrame(io, transfer::transferAccept{.accepted = true, .missingIndexes = answer.missing})) return;
  while (auto frame = transfer::testagents::readChunkFrame(io)) {
    transfer::chunkAck ack{.accepted = true, .index = frame->first.index};
    if (frame->first.kind == transfer::kCompleteFrameKind && !answer.completionRefusal.empty()) {
      // The whole acknowledgement is replaced and the index left at its default, which is why the
      // expected error reads "agent rejected chunk 0" although it is the completion that was
      // refused.
      ack = {.accepted = false, .error = answer.completionRefusal};
    }
    if (!transfer::writeFrame(io, ack)) return;
  }
}

struct Upload {
  std::string id, token;
};

// Fixture for one user's computer and one agent at a time. A test calls start(), sets the picker's
// answer, bootstraps a session as the server would, then starts the upload as the page would and
// waits for its end. The home folder, picker and settings last for the whole test, while each
// start() replaces the agent, its data folder and the bridge.
class ChosenUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testpki::writeTestPKI(pki_.path()));
    fs::create_directories(downloads());
  }

  // Also called by start(), possibly before anything exists, so each step must accept an empty
  // member. The bridge goes first, while the agents it talks to are still there.
  void TearDown() override {
    bridge_.reset();
    scripted_.reset();
    if (agent_) agent_->close();
    agent_.reset();
  }

  // A fresh agent and bridge. Retries are on (3 attempts, no pause between them); the history
  // waits `historyDelay` after a run.
  void start(storageagent::FaultSwitches faults = {}, std::shared_ptr<connectprefs::Store> store = nullptr,
             std::chrono::milliseconds historyDelay = 1h) {
    TearDown();
    // Replaces the data folder of the previous start(), so a file stored by an earlier case of a
    // loop cannot satisfy or spoil a check of the next one. It also lets each case reuse the id
    // "u-1".
    data_.emplace();
    // Port 0 lets the system choose a free port; bootstrap() reads the real address from the agent
    // afterwards.
    auto agent = storageagent::AgentServer::start(
        {.listenAddress = "127.0.0.1:0", .pkiDir = pki_.path(), .dataDir = data_->path(), .faults = faults});
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);

    settings_.downloadDirectory = downloads();
    settings_.retryEnabled = true;
    settings_.retryAttempts = 3;
    settings_.retryIntervalSeconds = 0;
    (void)preferences_->Save(settings_);
    Options options;
    // A store passed by the caller takes the place of the in-memory one, so the settings saved
    // above do not reach the bridge in that case.
    options.preferences = store ? store : preferences_;
    // The callback holds its own reference to the picker, so the picker lives as long as the
    // bridge can still call it.
    options.chooseFileDialog = [picker = picker_](const std::string& prompt,
                                                  const std::string& folder) -> base::Result<DialogChoice> {
      std::optional<base::Signal> openUntil;
      {
        // The lock covers only the recording of the call and the copy of the signal. Holding it
        // during the wait below would block a test that calls asked() while the picker is open,
        // and that test could then never close the signal.
        std::lock_guard lock(picker->mu);
        picker->calls.emplace_back(prompt, folder);
        openUntil = picker->openUntil;
      }
      // Closed after the call is recorded and before the wait, so a test woken by it finds the
      // call in asked() and knows the user has not answered yet.
      picker->shown.close();
      if (openUntil) openUntil->wait();
      std::lock_guard lock(picker->mu);
      // The answer is read only after the wait. An error wins over any path; without one, an empty
      // path gives a choice flagged as not made, which the bridge reports as the user closing the
      // picker.
      if (picker->error) return base::fail(*picker->error);
      return DialogChoice{picker->path, !picker->path.empty()};
    };
    options.dialRetryPause = 1ms;
    // With the default of one hour a finished session stays in place, so its status can still be
    // read. Tests that pass 1 ms wait for the session to vanish and then read the history rows.
    options.historyDelay = historyDelay;
    bridge_.emplace(std::move(options));
  }

  // Answers every stream of the transfers bootstrapped from now on with the script.
  void scriptAgent(ScriptedAnswer answer) {
    // The script is captured by value because streams arrive after this function has returned.
    // Call it after start(), which discards any scripted agent, and before bootstrap(), which puts
    // this agent's address into the payload.
    scripted_.emplace(pki_.path(), [answer](transfer::QuicStreamIO& io) { runScript(answer, io); });
  }

  const TestBridge& t() const { return *bridge_; }
  Bridge& bridge() const { return *bridge_->bridge; }
  std::string downloads() const { return home_.path() + "/Downloads"; }
  std::string file(const std::string& name) const { return home_.path() + "/" + name; }

  // Edits the fixture's copy and sends it whole, so changes add up. They also outlive a restart,
  // because start() saves the same copy again: queueing switched on in one case of a loop is still
  // on in the next.
  void change(const std::function<void(connectprefs::Preferences&)>& edit) {
    edit(settings_);
    ASSERT_TRUE(bridge().SetPreferences(settings_));
  }

  // Plays the server's part: creates an assignment in the agent's data folder and posts the
  // session payload to the bridge. The returned token is what the page must present in its later
  // calls for this id.
  Upload bootstrap(const std::string& id, const std::string& path) const {
    auto payload = storageagent::assign({.dataDir = data_->path(),
                                         .pkiDir = pki_.path(),
                                         .address = agent_->address(),
                                         .transferId = id,
                                         .operation = "upload",
                                         .path = path,
                                         .chunkSizeBytes = kChunkSize},
                                        std::chrono::system_clock::now());
    EXPECT_TRUE(payload) << payload.error().message();
    // Only the address changes, so the bridge dials the scripted agent with an otherwise ordinary
    // payload.
    if (scripted_) payload->agentDataPlaneAddress = scripted_->address();
    const auto answer = t().serve("POST", "/v1/transfers/" + id + "/session", base::json::encode(*payload).value());
    EXPECT_EQ(answer.status, 204) << answer.body;
    return {id, payload->token};
  }

  testing::Answer startUpload(const Upload& u) const { return t().call("POST", u.id, "/upload-start", u.token); }

  // Starts the upload and waits for the end of its run.
  transferStatus run(const Upload& u) const {
    const auto started = startUpload(u);
    EXPECT_EQ(started.status, 202) << started.body;
    return finished(u);
  }
  // Reads the live status, so it belongs with the long history delay; with 1 ms the session could
  // be gone between the wait and the read.
  transferStatus finished(const Upload& u) const {
    waitUntil([&] { return isFinishedState(t().status(u.id).state); }, "the run's end");
    return t().status(u.id);
  }

  std::string stored(const std::string& path) const {
    // Any failed read gives the marker, so comparing with "<missing>" shows that nothing was
    // stored under the target path.
    return base::readFile(storageagent::DataFolder(data_->path()).fileFor(path)).value_or("<missing>");
  }

  // Holds the only transfer slot with a web batch's lease, so that a started upload waits after
  // its pick; the lease id.
  std::string holdTheOnlySlot() {
    // Both settings are needed: with a limit of one and queueing on, the lease below takes the
    // single slot and a started upload stays queued until releaseSlot().
    change([](auto& s) {
      s.queueingEnabled = true;
      s.maxConcurrentTransfers = 1;
    });
    const auto answer = t().serve("POST", "/v1/leases", R"({"label":"holder"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body).at("leaseId").as_string().c_str();
  }
  void releaseSlot(const std::string& lease) const {
    EXPECT_EQ(t().serve("POST", "/v1/leases/" + lease + "/release").status, 204);
  }
  // Starts the upload and waits until it waits for a slot, its file picked.
  void startAndQueue(const Upload& u) const {
    ASSERT_EQ(startUpload(u).status, 202);
    // The queued state comes after the pick and before the first attempt. Tests use this gap to
    // change the picked file at a known moment instead of racing the push.
    waitUntil([&] { return t().status(u.id).state == kStateQueued; }, "the upload to queue");
  }

  testsupport::TempDir pki_, home_;
  std::optional<testsupport::TempDir> data_;
  // Kept across start(), so calls from several starts add up unless a test calls forget().
  std::shared_ptr<Picker> picker_ = std::make_shared<Picker>();
  std::shared_ptr<MemoryPreferences> preferences_ = std::make_shared<MemoryPreferences>();
  connectprefs::Preferences settings_ = connectprefs::Default();
  std::unique_ptr<storageagent::AgentServer> agent_;
  std::optional<transfer::testagents::ScriptedAgent> scripted_;
  std::optional<TestBridge> bridge_;
};

TEST_F(ChosenUploads, ThePickedFileArrivesWholeEvenThroughALink) {
  const std::string bytes = pattern(5 * kChunkSize + 123, 1);
  writeWhole(file("report.pdf"), bytes);
  fs::create_symlink(file("report.pdf"), file("link-to-report"));
  const struct {
    std::string picked, fileName;
  } cases[] = {
      {file("report.pdf"), "report.pdf"},
      {file("link-to-report"), "link-to-report"},
  };
  // Both cases upload the same bytes, but the reported name is that of the picked path: the link
  // gives "link-to-report", not its target's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked);
    start();
    picker_->answer(c.picked);
    const Upload u = bootstrap("u-1", "docs/report.pdf");
    const auto status = run(u);
    EXPECT_EQ(status.state, kStateCompleted) << status.error;
    EXPECT_EQ(status.fileName, c.fileName);
    EXPECT_EQ(status.totalBytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(status.transferredBytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_GT(status.startedAtMs, 0);
    EXPECT_GE(status.completedAtMs, status.startedAtMs);
    // A run that succeeds at the first try leaves the attempt at 0; the number appears only once a
    // retry is involved.
    EXPECT_EQ(status.attempt, 0);
    EXPECT_EQ(status.error, "");
    EXPECT_EQ(stored("docs/report.pdf"), bytes);
    EXPECT_EQ(t().session("u-1")->currentStatus(), status);
    {
      auto session = t().session("u-1");
      // The session's fields are shared with the bridge's own tasks, so its lock is needed even
      // after the run has ended.
      std::lock_guard lock(session->mu);
      EXPECT_EQ(session->sourcePath, c.picked);
      EXPECT_FALSE(session->upload) << "the stream is given back";
    }
  }
  // One call for each of the two starts, since the picker outlives them. The starting folder is
  // the download directory from the settings.
  EXPECT_EQ(picker_->asked(), (std::vector<std::pair<std::string, std::string>>(
                                  2, {"portal.example.com wants to upload a file from this computer", downloads()})));
  EXPECT_EQ(base::readFile(file("report.pdf")).value(), bytes) << "the picked file is only read";
}

TEST_F(ChosenUploads, APickThatCannotBeUploadedEndsTheRunBeforeAnyAttempt) {
  fs::create_directories(file("Photos"));
  // A plain open of a pipe for reading blocks until a writer appears, and none ever does here. The
  // path's type therefore has to be checked before such an open, or the run would hang until the
  // wait gives up.
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  // A regular file of the proc file system whose first read fails: the process's own memory.
  const std::string unreadable = "/proc/" + std::to_string(::getpid()) + "/mem";
  // The name is filled in as soon as a path was chosen, even one that cannot be used. It stays
  // empty only where the picker failed or was closed.
  const struct {
    std::string name;
    std::optional<base::Error> pickerError;
    std::string picked;
    std::string state, error, fileName;
  } cases[] = {
      {"picker cannot be shown", base::Error("zenity: not found"), "", "failed",
       "could not show the file picker: zenity: not found", ""},
      {"picker closed", std::nullopt, "", "cancelled", "user closed the file picker", ""},
      {"a folder", std::nullopt, file("Photos"), "failed", std::string(kNotRegular), "Photos"},
      {"a pipe", std::nullopt, file("pipe"), "failed", std::string(kNotRegular), "pipe"},
      {"a path that is gone", std::nullopt, file("gone.bin"), "failed", std::string(kNotRegular), "gone.bin"},
      {"unreadable while its manifest is built", std::nullopt, unreadable, "failed",
       "could not read the chosen file: read source file: read " + unreadable + ": input/output error", "mem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({}, nullptr, 1ms);
    {
      std::lock_guard lock(picker_->mu);
      // Assigned in each case, so an error set by an earlier case is cleared again by nullopt.
      picker_->error = c.pickerError;
      picker_->path = c.picked;
    }
    const Upload u = bootstrap("u-1", "docs/x.bin");
    ASSERT_EQ(startUpload(u).status, 202);
    waitUntil([&] { return !t().session("u-1"); }, "the move to the history");
    const auto rows = bridge().ListTransfers();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, c.state);
    EXPECT_EQ(rows[0].error, c.error);
    EXPECT_EQ(rows[0].fileName, c.fileName);
    EXPECT_EQ(rows[0].startedAtMs, 0) << "no times";
    EXPECT_EQ(rows[0].completedAtMs, 0) << "no times";
    EXPECT_EQ(rows[0].attempt, 0);
    // The log line of a failed dial must be absent: these runs end before the bridge contacts the
    // agent.
    EXPECT_EQ(t().log->text().find("Quorin Rededez could not start an upload session"), std::string::npos)
        << "no dial";
  }
}

TEST_F(ChosenUploads, FailuresOfAnAttemptAreRetriedAsTheirCauseDecides) {
  const std::string bytes = pattern(3 * kChunkSize, 2);
  writeWhole(file("a.bin"), bytes);
  // The attempt column tells the two kinds of failure apart: 3 means the cause was retried until
  // the configured attempts ran out, 0 means it ended the run at once. Only the stream that ends
  // without an answer is retried here.
  const struct {
    std::string name;
    storageagent::FaultSwitches faults;
    std::optional<ScriptedAnswer> script;
    std::string error;
    std::int64_t attempt;
  } cases[] = {
      {"the agent ends the stream instead of answering", {}, ScriptedAnswer{.answersHello = false},
       "could not connect to the agent: read protocol frame length: EOF (gave up after 3 attempts)", 3},
      {"the agent never has the assignment", {.notReady = 1000}, std::nullopt,
       "could not connect to the agent: the storage has no assignment for this transfer after 20 attempts - the "
       "transfer was most likely cancelled on the server or has expired (assignment is not ready)",
       0},
      {"the agent refuses a chunk", {.refuseChunk = 1}, std::nullopt,
       "agent rejected chunk 1: chunk 1 refused by the --refuse-chunk switch", 0},
      {"the agent asks for a chunk the manifest does not have", {}, ScriptedAnswer{.missing = {0, 7}},
       "agent asked for chunk 7, which is not in the manifest of 3 chunks", 0},
      {"the agent refuses the completion", {}, ScriptedAnswer{.completionRefusal = "file incomplete"},
       "could not finalize the upload: agent rejected chunk 0: file incomplete", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.faults);
    if (c.script) scriptAgent(*c.script);
    picker_->answer(file("a.bin"));
    const auto status = run(bootstrap("u-1", "docs/a.bin"));
    EXPECT_EQ(status.state, kStateFailed);
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(status.attempt, c.attempt);
    EXPECT_EQ(status.fileName, "a.bin");
    EXPECT_EQ(status.totalBytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(stored("docs/a.bin"), "<missing>");
    EXPECT_EQ(picker_->asked().size(), 1u) << "one pick per run, whatever the attempts";
    // Clears the count so that the next case can again expect exactly one pick.
    picker_->forget();
  }
}

TEST_F(ChosenUploads, EveryAttemptSendsThePickedBytesAgainstThePickTimeManifest) {
  // The agent drops the connection once, inside the third chunk: the second attempt finishes.
  start({.dropAfterBytes = 2 * kChunkSize + 100});
  const std::string bytes = pattern(8 * kChunkSize, 3);
  writeWhole(file("grows.log"), bytes);
  picker_->answer(file("grows.log"));
  const Upload u = bootstrap("u-1", "logs/grows.log");
  const std::string lease = holdTheOnlySlot();
  startAndQueue(u);
  // Picked before any slot: the user is not kept waiting for one.
  EXPECT_EQ(picker_->asked().size(), 1u);
  EXPECT_EQ(t().status("u-1").fileName, "grows.log");
  EXPECT_EQ(t().status("u-1").totalBytes, static_cast<std::int64_t>(bytes.size()));

  // Grows the file by 22 bytes, from 32768 to 32790, between the pick and the first attempt. The
  // manifest's ranges still hold the same bytes, so the upload must succeed with the old size and
  // without the new tail.
  std::ofstream(file("grows.log"), std::ios::binary | std::ios::app) << "written after the pick";
  releaseSlot(lease);
  const auto status = finished(u);
  EXPECT_EQ(status.state, kStateCompleted) << status.error;
  // The first attempt was cut off and the second completed, out of the three allowed by start().
  EXPECT_EQ(status.attempt, 2);
  EXPECT_EQ(status.maxAttempts, 3);
  EXPECT_EQ(status.totalBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(stored("logs/grows.log"), bytes);
  EXPECT_NE(t().log->text().find("Quorin Rededez will retry a failed transfer"), std::string::npos);
}

TEST_F(ChosenUploads, AFileChangedAfterThePickFailsWithoutRetry) {
  const std::string bytes = pattern(kChunkSize, 4);  // one chunk: only part 0 can fail
  const struct {
    std::string name;
    // Gets the picked link and the file behind it, so a case can break either the path or the
    // contents.
    std::function<void(const std::string& picked, const std::string& target)> change;
    std::string error;
  } cases[] = {
      {"removed", [](const std::string& picked, const std::string&) { fs::remove(picked); },
       "could not open the chosen file: open " + file("picked") + ": no such file or directory"},
      {"unreadable",
       [](const std::string& picked, const std::string&) {
         // The link now leads to a file that opens but whose first read fails, which separates a
         // read error from the open error of the case before. The rewritten file keeps its length
         // of 4096 bytes, so only the checksum can reveal it.
         repoint(picked, "/proc/" + std::to_string(::getpid()) + "/mem");
       },
       "could not read part 0 of the chosen file: input/output error"},
      {"rewritten", [](const std::string&, const std::string& target) { writeWhole(target, pattern(kChunkSize, 5)); },
       "chunk data does not match the manifest checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    writeWhole(file("target.bin"), bytes);
    // The previous case may have left a link, a redirected link or none. Removing a missing path
    // is no error, so one call restores the start for all of them.
    fs::remove(file("picked"));
    fs::create_symlink(file("target.bin"), file("picked"));
    picker_->answer(file("picked"));
    const Upload u = bootstrap("u-1", "docs/c.bin");
    const std::string lease = holdTheOnlySlot();
    startAndQueue(u);
    c.change(file("picked"), file("target.bin"));
    releaseSlot(lease);
    const auto status = finished(u);
    EXPECT_EQ(status.state, kStateFailed);
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(status.attempt, 0) << "never retried";
    EXPECT_EQ(stored("docs/c.bin"), "<missing>");
  }
}

TEST_F(ChosenUploads, AnAgentHoldingEveryChunkGetsNoneAndNothingIsRead) {
  start();
  // Gives 16393 bytes: four full chunks and a fifth of 9 bytes.
  const std::string bytes = pattern(4 * kChunkSize + 9, 6);
  writeWhole(file("held.bin"), bytes);
  // A page-fed upload of the same file leaves every chunk at the agent, without completing.
  const Upload seed = bootstrap("seed", "docs/held.bin");
  const transfer::Manifest manifest = manifestOf(bytes, "docs/held.bin", kChunkSize);
  // The manifest goes first, because it defines the chunks that the following calls deliver by
  // index.
  ASSERT_EQ(t().call("PUT", seed.id, "/manifest", seed.token, base::json::encode(manifest).value()).status, 200);
  for (const auto& chunk : *manifest.chunks) {
    const std::string body =
        bytes.substr(static_cast<std::size_t>(chunk.offset), static_cast<std::size_t>(chunk.length));
    ASSERT_EQ(t().call("PUT", seed.id, "/chunks/" + std::to_string(chunk.index), seed.token, body).status, 204);
  }
  // Ends the page-fed session without completing it. The chunks stay at the agent, so the next
  // upload of the same content to the same path has nothing left to send.
  ASSERT_TRUE(bridge().CancelTransfer("seed"));

  // The pick goes through a link so that the source can be made unreadable later without touching
  // the real file.
  fs::create_symlink(file("held.bin"), file("picked"));
  picker_->answer(file("picked"));
  const Upload u = bootstrap("u-1", "docs/held.bin");
  const std::string lease = holdTheOnlySlot();
  startAndQueue(u);
  // Any read of the file would now fail.
  repoint(file("picked"), "/proc/" + std::to_string(::getpid()) + "/mem");
  releaseSlot(lease);
  const auto status = finished(u);
  EXPECT_EQ(status.state, kStateCompleted) << status.error;
  // Chunks the agent already held count as transferred, so the total is reached although this run
  // sent none.
  EXPECT_EQ(status.transferredBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(stored("docs/held.bin"), bytes);
}

TEST_F(ChosenUploads, CancellingAPausedPushEndsCancelledAndLeavesTheFileAlone) {
  // The delayed acknowledgements stretch the push of 96 chunks, so that the pause and the cancel
  // arrive while it is still under way.
  start({.ackDelay = 20ms}, nullptr, 1ms);
  const std::string bytes = pattern(96 * kChunkSize, 7);
  writeWhole(file("big.bin"), bytes);
  ASSERT_EQ(::chmod(file("big.bin").c_str(), 0640), 0);
  // Recorded before the upload, together with the unusual mode set above, so the end of the test
  // can show that neither the contents nor the attributes of the user's file changed.
  const auto modified = fs::last_write_time(file("big.bin"));
  picker_->answer(file("big.bin"));
  const Upload u = bootstrap("u-1", "docs/big.bin");
  ASSERT_EQ(startUpload(u).status, 202);
  waitUntil([&] { return t().status("u-1").transferredBytes > 0; }, "the first chunk at the agent");

  ASSERT_TRUE(bridge().PauseTransfer("u-1"));
  // Takes the limiter out under the session's lock and keeps it, so the wait below can poll it
  // without holding that lock against the workers.
  const auto limiter = [&] {
    auto session = t().session("u-1");
    std::lock_guard lock(session->mu);
    return session->uploadLimiter;
  }();
  // Cancelling before a worker is held would not test the hard case. Here the cancel must wake a
  // worker stopped by the pause, or the session would not reach the history and the next wait
  // would time out.
  waitUntil([&] { return limiter->heldCallers() > 0; }, "a worker held by the pause");
  ASSERT_TRUE(bridge().CancelTransfer("u-1"));
  waitUntil([&] { return !t().session("u-1"); }, "the move to the history");
  const auto rows = bridge().ListTransfers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, kStateCancelled);
  // Strictly between nothing and all 393216 bytes, which proves that the cancel hit a push in
  // progress.
  EXPECT_GT(rows[0].transferredBytes, 0);
  EXPECT_LT(rows[0].transferredBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(stored("docs/big.bin"), "<missing>");
  EXPECT_EQ(base::readFile(file("big.bin")).value(), bytes);
  EXPECT_EQ(fs::last_write_time(file("big.bin")), modified);
  EXPECT_EQ(fs::status(file("big.bin")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ChosenUploads, ACancelWhileThePickerIsOpenStandsWhenTheUserPicks) {
  start({}, nullptr, 1ms);
  writeWhole(file("a.bin"), pattern(2 * kChunkSize, 11));
  base::Signal userAnswers;
  {
    std::lock_guard lock(picker_->mu);
    picker_->path = file("a.bin");
    // The picker gets a copy of the signal, and closing the test's own one below releases the
    // dialog.
    picker_->openUntil = userAnswers;
  }
  const Upload u = bootstrap("u-1", "docs/a.bin");
  ASSERT_EQ(startUpload(u).status, 202);
  ASSERT_TRUE(picker_->shown.waitFor(20s));
  // The order is the point: the picker is known to be open, the cancel comes next, and only then
  // does the user choose a valid file. That late choice must neither revive the run nor cause a
  // dial.
  ASSERT_TRUE(bridge().CancelTransfer("u-1"));
  userAnswers.close();

  waitUntil([&] { return !t().session("u-1"); }, "the move to the history");
  const auto rows = bridge().ListTransfers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, kStateCancelled);
  EXPECT_EQ(stored("docs/a.bin"), "<missing>");
  EXPECT_EQ(t().log->text().find("Quorin Rededez could not start an upload session"), std::string::npos);
}

TEST_F(ChosenUploads, UnreadablePreferencesStillShowThePickerWithoutAStartingFolder) {
  start({}, std::make_shared<UnreadablePreferences>());
  const std::string bytes = pattern(kChunkSize + 1, 8);
  writeWhole(file("a.bin"), bytes);
  picker_->answer(file("a.bin"));
  const auto status = run(bootstrap("u-1", "docs/a.bin"));
  EXPECT_EQ(status.state, kStateCompleted) << status.error;
  EXPECT_EQ(stored("docs/a.bin"), bytes);
  // The empty second value is the starting folder: without readable preferences there is no
  // download directory to offer, yet the prompt is unchanged.
  EXPECT_EQ(picker_->asked(), (std::vector<std::pair<std::string, std::string>>{{"portal.example.com wants to upload a file from this computer", ""}}));
  EXPECT_NE(t().log->text().find(
                R"("level":"WARN","msg":"Quorin Rededez could not read preferences before showing the upload file )"
                R"(picker; continuing with an empty starting folder","transfer_id":"u-1",)"
                R"("error":"read preferences: unexpected end of JSON input")"),
            std::string::npos)
      << t().log->text();
}

TEST_F(ChosenUploads, AStartIsAnsweredByTheSessionsStateAndAFinishedOneStartsOver) {
  start();
  writeWhole(file("a.bin"), pattern(2 * kChunkSize, 9));
  picker_->answer(file("a.bin"));

  const Upload waiting = bootstrap("u-1", "docs/a.bin");
  const std::string lease = holdTheOnlySlot();
  const auto started = startUpload(waiting);
  EXPECT_EQ(started.status, 202);
  // The answer is given before a file is picked, so the total is still 0.
  EXPECT_EQ(started.body, "{\"state\":\"starting\",\"transferredBytes\":0,\"totalBytes\":0,\"speedBps\":0}\n");
  waitUntil([&] { return t().status("u-1").state == kStateQueued; }, "the upload to queue");
  EXPECT_EQ(startUpload(waiting).body, errorBody("this upload has already been started"));
  ASSERT_TRUE(bridge().CancelTransfer("u-1"));
  const auto refused = startUpload(waiting);
  EXPECT_EQ(refused.status, 410);
  EXPECT_EQ(refused.body, errorBody("This transfer was cancelled in Quorin Rededez.", "transfer_cancelled"));
  // Queueing with one slot stays on for the rest of the test, so without this release the next
  // upload would wait behind the lease.
  releaseSlot(lease);

  const Upload again = bootstrap("u-2", "docs/a.bin");
  ASSERT_EQ(run(again).state, kStateCompleted);
  const std::string newer = pattern(3 * kChunkSize + 1, 10);
  writeWhole(file("b.bin"), newer);
  picker_->answer(file("b.bin"));
  // The same id and token are used again after completion. The new run picks anew, and its 12289
  // bytes replace the 8192 stored by the first.
  const auto second = run(again);
  EXPECT_EQ(second.state, kStateCompleted) << second.error;
  EXPECT_EQ(second.fileName, "b.bin");
  EXPECT_EQ(stored("docs/a.bin"), newer);
  // One for the cancelled upload and two for the one that ran twice; the two refused starts add
  // none.
  EXPECT_EQ(picker_->asked().size(), 3u) << "every start shows the picker";
}


TEST_F(ChosenUploads, OnlyOnePickerIsOnScreenHoweverOftenPagesAsk) {
  start();
  writeWhole(file("a.bin"), pattern(kChunkSize + 5, 12));
  base::Signal userAnswers;
  {
    std::lock_guard lock(picker_->mu);
    picker_->path = file("a.bin");
    picker_->openUntil = userAnswers;
  }
  std::vector<Upload> uploads;
  for (int i = 0; i < 10; ++i) uploads.push_back(bootstrap("u-" + std::to_string(i), "docs/" + std::to_string(i)));
  ASSERT_EQ(startUpload(uploads[0]).status, 202);
  // Makes sure the first picker is really open before the other nine pages ask; otherwise their
  // refusal would depend on timing.
  ASSERT_TRUE(picker_->shown.waitFor(20s));
  for (std::size_t i = 1; i < uploads.size(); ++i) {
    const auto refused = startUpload(uploads[i]);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "{\"error\":\"Quorin Rededez is already showing a file picker; choose a file there or "
                            "close it, then try again\"}\n");
    EXPECT_EQ(t().status(uploads[i].id).state, kStateIdle) << "a refused start may be tried again";
  }
  // Checked while the picker is still open, so none of the nine refused starts was queued up
  // behind it as a second dialog.
  EXPECT_EQ(picker_->asked().size(), 1u);

  userAnswers.close();
  EXPECT_EQ(finished(uploads[0]).state, kStateCompleted);
  {
    std::lock_guard lock(picker_->mu);
    picker_->openUntil.reset();
  }
  // This upload was refused earlier and is started again with the same session, which shows that
  // the refusal left it usable.
  EXPECT_EQ(run(uploads[1]).state, kStateCompleted) << "the next page gets the picker once it is closed";
  EXPECT_EQ(picker_->asked().size(), 2u);
}

}  // namespace
}  // namespace connectbridge
