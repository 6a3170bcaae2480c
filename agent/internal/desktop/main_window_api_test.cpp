/*
 * Runs the bound functions the way the page would: by name, with arguments as JSON text, comparing
 * the JSON or error text that comes back. The fixture joins a test bridge, scripted dialogs and a
 * rotating log file in a temporary folder, and records what the callbacks receive. The bridge and
 * the logger share that log file, so a line logged by a test can be read back, saved or cleared
 * through the bindings.
 */
#include "agent/internal/desktop/main_window_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/base/files.h"
#include "agent/internal/connectbridge/bridge_test_support.h"
#include "tests/support/process.h"

namespace desktop {
namespace {

// Dialogs that answer as the test says and record what they were asked.
class ScriptedDialogs final : public connectbridge::Dialogs {
 public:
  // The default choice has nothing chosen, so until a test sets another answer each dialog behaves
  // as if the user had cancelled it.
  base::Result<connectbridge::DialogChoice> answer = connectbridge::DialogChoice{};
  std::vector<std::string> asked;

  base::Result<connectbridge::DialogChoice> saveFile(const std::string& name, const std::string& folder) override {
    asked.push_back("save " + name + " in " + folder);
    return answer;
  }
  base::Result<connectbridge::DialogChoice> chooseFile(const std::string&, const std::string&) override {
    return answer;
  }
  base::Result<connectbridge::DialogChoice> chooseDirectory(const std::string& folder) override {
    asked.push_back("folder from " + folder);
    return answer;
  }
  base::Result<bool> confirm(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return true;
  }
};

// The order of the members matters, since they are initialised from top to bottom: the folder
// before the log file in it, the log file before the bridge and the logger, and the services
// before the bindings, which keep references to them.
class MainWindowApi : public ::testing::Test {
 protected:
  testsupport::TempDir temp;
  std::shared_ptr<connectlog::RotatingWriter> logFile =
      connectlog::OpenRotating(connectlog::kDefaultSegmentBytes, temp.path() + "/tamlo-connect.log").value();
  connectbridge::testing::TestBridge bridge{connectbridge::Options{
      .logFile = logFile, .preferences = std::make_shared<connectbridge::testing::MemoryPreferences>()}};
  ScriptedDialogs dialogs;
  std::shared_ptr<connectlog::LevelVar> level = std::make_shared<connectlog::LevelVar>();
  connectlog::Logger logger{logFile, level};
  std::vector<std::string> opened;
  // Empty until preferencesSaved runs. An empty optional is not equal to false, so comparing it
  // with false also proves that the callback was called.
  std::optional<bool> keptAbove;
  // The reveal stub fails each time, so that the wrapped error text can be checked.
  MainWindowServices services{
      .engine = *bridge.bridge,
      .dialogs = dialogs,
      .logger = logger,
      .level = level,
      .logFile = logFile,
      .version = "20261123224741-239d43a",
      .reveal = [](const std::string&) { return base::fail("gdbus: no file manager"); },
      .openDetail = [this](const std::string& kind, const std::string& id) { opened.push_back(kind + " " + id); },
      .checkForUpdate = [] { return install::UpdateCheckResult{.version = "v", .status = "up-to-date"}; },
      .preferencesSaved = [this](const connectprefs::Preferences& saved) { keptAbove = saved.alwaysOnTop; }};
  std::vector<NamedBinding> bindings = mainWindowBindings(services);

  // Each argument is one JSON text, so a string needs its own quotes inside the literal, as in
  // "\"t-9\"". An unknown name marks the test as failed and returns an error instead of ending the
  // run.
  CallOutcome call(std::string_view name, const std::vector<std::string>& arguments = {}) {
    for (const auto& binding : bindings) {
      if (binding.name == name) return binding.function(arguments);
    }
    ADD_FAILURE() << "no binding " << name;
    return std::unexpected("no binding");
  }
};

TEST_F(MainWindowApi, BindsTheEighteenFunctionsInOrderAndLetsOnlyTheWaitingOnesBlock) {
  std::vector<std::string> names;
  std::vector<std::string> blocking;
  for (const auto& binding : bindings) {
    names.push_back(binding.name);
    if (binding.mayBlock) blocking.push_back(binding.name);
  }
  // The comparison covers order as well as names, so adding or moving a binding means changing
  // this list too.
  EXPECT_EQ(names, (std::vector<std::string>{"listTransfers", "getPreferences", "setPreferences", "getDiskSpace",
                                             "chooseDownloadDirectory", "clearHistory", "pauseTransfer",
                                             "resumeTransfer", "cancelTransfer", "deleteTransfer", "openTransferDetail",
                                             "openBatchDetail", "openContainingFolder", "getVersion", "checkForUpdate",
                                             "viewLogs", "saveLogs", "clearLogs"}));
  // Two of these wait for a dialog and one for the update check.
  EXPECT_EQ(blocking, (std::vector<std::string>{"chooseDownloadDirectory", "checkForUpdate", "saveLogs"}));
}

TEST_F(MainWindowApi, SetPreferencesAppliesTheLogLevelAndTheLogSizeLimit) {
  ASSERT_TRUE(
      call("setPreferences", {R"({"logLevel": "debug", "logSizeLimitEnabled": true, "logSizeLimitMB": 1024})"}));
  EXPECT_EQ(level->level(), connectlog::Level::Debug);
  // The limit is given in units of 1024 * 1024 bytes: 1024 * 1048576 = 1073741824.
  EXPECT_EQ(logFile->MaxTotalBytes(), 1073741824);
  // The first payload leaves alwaysOnTop out, and the saved settings then hold false.
  EXPECT_EQ(keptAbove, false);
  ASSERT_TRUE(call("setPreferences", {R"({"logLevel": "warn", "logSizeLimitEnabled": false, "alwaysOnTop": true})"}));
  EXPECT_EQ(keptAbove, true);
  EXPECT_EQ(level->level(), connectlog::Level::Warn);
  // Switching the limit off sets the writer's total to 0.
  EXPECT_EQ(logFile->MaxTotalBytes(), 0);
  // The JSON is cut off after the colon. Only the start of the message is compared, so the detail
  // after it may vary.
  const auto refused = call("setPreferences", {R"({"logLevel": )"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("preferences payload is not valid JSON")) << refused.error();
}

TEST_F(MainWindowApi, SaveLogsWritesTheChosenFileOrNothingWhenCancelled) {
  logger.info("a line to save");
  EXPECT_EQ(call("saveLogs"), "{\"ok\":false}");  // the dialog was cancelled
  // Searching backwards from position 0 makes this a prefix test, which leaves the proposed folder
  // open.
  EXPECT_EQ(dialogs.asked.back().rfind("save quorin-connect-logs.txt in ", 0), 0u);

  const std::string target = temp.path() + "/saved.txt";
  dialogs.answer = connectbridge::DialogChoice{.path = target, .chosen = true};
  EXPECT_EQ(call("saveLogs"), "{\"ok\":true,\"path\":\"" + target + "\"}");
  EXPECT_NE(base::readFile(target)->find("a line to save"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits from the mode and keeps the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // An error from the dialog must reach the page unchanged, unlike a cancelled dialog, which is no
  // error.
  dialogs.answer = base::fail("show save dialog: exit status 255");
  EXPECT_EQ(call("saveLogs"), std::unexpected(std::string("show save dialog: exit status 255")));
}

TEST_F(MainWindowApi, EachCallAnswersWithTheEnginesValueOrItsErrorText) {
  EXPECT_EQ(call("listTransfers"), "[]");
  EXPECT_EQ(call("getVersion"), "\"20261123224741-239d43a\"");
  EXPECT_EQ(call("deleteTransfer", {"\"t-9\""}),
            std::unexpected(std::string("no transfer \"t-9\" is known to Quorin Rededez")));
  EXPECT_EQ(call("pauseTransfer", {"\"t-9\""}), std::unexpected(std::string("no active transfer with this ID")));
  EXPECT_EQ(call("chooseDownloadDirectory", {"\"/home/u\""}), "{\"path\":\"\",\"ok\":false}");
  // Functions that return nothing answer with the JSON text null.
  EXPECT_EQ(call("openTransferDetail", {"\"t-1\""}), "null");
  EXPECT_EQ(call("openBatchDetail", {"\"b-1\""}), "null");
  EXPECT_EQ(opened, (std::vector<std::string>{"transfer t-1", "batch b-1"}));
  EXPECT_EQ(call("openContainingFolder", {"\"/tmp\""}),
            std::unexpected(std::string("could not open the file manager: gdbus: no file manager")));
  EXPECT_EQ(call("checkForUpdate"), "{\"updateAvailable\":false,\"version\":\"v\",\"status\":\"up-to-date\"}");
  EXPECT_EQ(call("clearHistory"), "null");
  // The line is first shown to be visible, so that its absence after clearLogs proves the clearing
  // and not a line that was never written.
  logger.info("visible line");
  EXPECT_NE(call("viewLogs")->find("visible line"), std::string::npos);
  EXPECT_EQ(call("clearLogs"), "null");
  EXPECT_EQ(call("viewLogs")->find("visible line"), std::string::npos);
}

}  // namespace
}  // namespace desktop
