#include "agent/internal/install/prepare_installation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/install/launch_agent.h"
#include "agent/internal/install/test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace install {
namespace {

using connectlog::Level;
using testing::CapturedLog;
using testing::fileText;

TEST(PrepareInstallation, MovesOffTheDiskImageOrSetsTheAgentForWhereItRuns) {
  testsupport::TempDir dir;
  const std::string root = dir.path();
  const std::string translocated = root + "/AppTranslocation/1234/d/Quorin Rededez.app";
  const std::string elsewhere = root + "/Apps/Quorin Rededez.app";
  const std::string installed = root + "/Applications/Quorin Rededez.app";
  // This bundle is never created on disk; its one case declines the move, so the path only has to
  // be recognised and written into the agent file.
  const std::string volumes = "/Volumes/Quorin Rededez/Quorin Rededez.app";  // judged as written
  const std::string exe = "/Contents/MacOS/tamlo-connect";

  const struct {
    std::string_view name;
    std::string executable;
    bool confirm = false;
    // The default body really copies, so an accepted move leaves a bundle to inspect; "exit 3"
    // makes the copy fail with a status that shows up in the log record.
    std::string ditto = "cp -R -- \"$1\" \"$2\"";
    bool noHome = false;
    bool started = false;
    bool asked = false;
    std::string agentFor;  // the bundle the agent names; empty: no agent file
    std::vector<std::string> records;
  } cases[] = {
      {.name = "a bare executable", .executable = root + "/bin/tamlo-connect"},
      {.name = "from the disk image, declined", .executable = volumes + exe, .asked = true, .agentFor = volumes},
      {.name = "translocated, declined", .executable = translocated + exe, .asked = true, .agentFor = translocated},
      {.name = "translocated, moved",
       .executable = translocated + exe,
       .confirm = true,
       .started = true,
       .asked = true},
      {.name = "translocated, the move fails",
       .executable = translocated + exe,
       .confirm = true,
       .ditto = "exit 3",
       .asked = true,
       .agentFor = translocated,
       .records = {CapturedLog::record(Level::Warn, "Could not copy Quorin Rededez to Applications",
                                       {{"error", "exit status 3"}, {"output", ""}})}},
      {.name = "elsewhere", .executable = elsewhere + exe, .agentFor = elsewhere},
      {.name = "elsewhere, without a home folder",
       .executable = elsewhere + exe,
       .noHome = true,
       .records = {CapturedLog::record(Level::Warn, "Could not set Quorin Rededez to start at login",
                                       {{"error", "$HOME is not defined"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir caseDir;
    testing::StandIns standIns(caseDir.path() + "/tools");
    MacTools tools = testing::standInTools(standIns, root);
    // Without this an agent file or installed bundle from an earlier case would satisfy or break
    // the checks of a later one.
    for (const std::string& folder : {tools.applicationsFolder, tools.home}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
    testing::makeBundle(translocated, "new");
    testing::makeBundle(elsewhere, "new");
    testsupport::writeWhole(root + "/bin/tamlo-connect", "bare");
    tools.executable = c.executable;
    // Overwrites the ditto script that standInTools has just written under the same name, so the
    // path stays and only the body changes.
    tools.ditto = standIns.add("ditto", c.ditto);
    // Emptied only now, after the folders were made, so the case tests a missing setting and not a
    // missing folder.
    if (c.noHome) tools.home = "";
    testing::TestLog log;
    int asked = 0;

    const bool started = prepareInstallation(
        log.logger,
        [&](auto&&...) -> base::Result<bool> {
          ++asked;
          return c.confirm;
        },
        tools);

    EXPECT_EQ(started, c.started);
    // Compares the exact count, so asking twice fails as well as not asking.
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    // Built from root and not from tools.home, so the case without a home still looks in the usual
    // place and expects nothing there.
    const std::string agentFile = root + "/home/Library/LaunchAgents/com.quorin.connect.plist";
    if (c.agentFor.empty()) {
      EXPECT_FALSE(std::filesystem::exists(agentFile));
    } else {
      EXPECT_EQ(fileText(agentFile), launchAgentPlist(c.agentFor + exe, root + "/home/Library/Logs/QuorinConnect"));
    }
    if (c.started) {
      EXPECT_EQ(testing::bundleVersion(installed), "new");
      EXPECT_TRUE(testing::eventually([&] {
        const auto calls = standIns.calls();
        return !calls.empty() && calls.back() == testing::ToolCall{"open", {"-n", installed}};
      }));
    }
    // Whole lists are compared, so a case that names no records also requires that nothing was
    // logged.
    EXPECT_EQ(log.captured->records(), c.records);
  }
}

}  // namespace
}  // namespace install
