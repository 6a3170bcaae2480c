/*
 * Checks the agent's property list as literal text, then what ensureLaunchAgent does with the file
 * on disk. The fixture sets the home folder to a path inside a temporary folder, so the real home
 * is not touched. Since the first test pins the full text, the later ones can use launchAgentPlist
 * to build their expected content and look only at when the file is written, kept or refused.
 */
#include "agent/internal/install/launch_agent.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/install/test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace install {
namespace {

using testing::fileText;

TEST(LaunchAgentPlist, IsTheWholePropertyListWithEscapedPaths) {
  // Both arguments hold characters that XML reserves: "Q&A <1>" must come out as "Q&amp;A
  // &lt;1&gt;", and "r&d" as "r&amp;d" in both log paths.
  EXPECT_EQ(launchAgentPlist("/Volumes/Q&A <1>/Quorin Rededez.app/Contents/MacOS/tamlo-connect",
                             "/Users/r&d/Library/Logs/QuorinConnect"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.quorin.connect</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "      <string>/Volumes/Q&amp;A &lt;1&gt;/Quorin Rededez.app/Contents/MacOS/tamlo-connect</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <dict>\n"
            "      <key>SuccessfulExit</key>\n"
            "      <false/>\n"
            "    </dict>\n"
            "    <key>ThrottleInterval</key>\n"
            "    <integer>30</integer>\n"
            "    <key>StandardOutPath</key>\n"
            "    <string>/Users/r&amp;d/Library/Logs/QuorinConnect/tamlo-connect.log</string>\n"
            "    <key>StandardErrorPath</key>\n"
            "    <string>/Users/r&amp;d/Library/Logs/QuorinConnect/tamlo-connect.error.log</string>\n"
            "  </dict>\n"
            "</plist>\n");
}

class EnsureLaunchAgent : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // Reads dir, so it must be declared after it.
  MacTools tools = [this] {
    MacTools made;
    made.home = dir.path() + "/home";
    return made;
  }();
  // Spelled out instead of calling launchAgentPath, so a change to that path makes the tests fail.
  std::string agentFile() const { return tools.home + "/Library/LaunchAgents/com.quorin.connect.plist"; }
  std::string plistFor(const std::string& bundle) const {
    return launchAgentPlist(bundle + "/Contents/MacOS/tamlo-connect", tools.home + "/Library/Logs/QuorinConnect");
  }
};

TEST_F(EnsureLaunchAgent, WritesTheAgentAndItsFoldersForANewHome) {
  const std::string bundle = "/Volumes/Quorin Rededez/Quorin Rededez.app";
  ASSERT_TRUE(ensureLaunchAgent(bundle, tools));

  EXPECT_EQ(fileText(agentFile()), plistFor(bundle));
  struct stat info {};
  ASSERT_EQ(::stat(agentFile().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions, including the set-id and sticky
  // bits.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_TRUE(std::filesystem::is_directory(tools.home + "/Library/Logs/QuorinConnect"));
  // The logs folder exists but holds no file, so the agent file is the only one listed.
  EXPECT_EQ(testsupport::filesBelow(tools.home),
            std::vector<std::string>{"Library/LaunchAgents/com.quorin.connect.plist"});
}

TEST_F(EnsureLaunchAgent, KeepsAnAgentThatNamesThisCopyAndRewritesOneThatNamesAnother) {
  // The marker shows whether the second start rewrote the file.
  const std::string marker = "<!-- as the user left it -->\n";
  // The last case asks for a path that is the tail of the one in the file, so a search without the
  // opening tag would wrongly keep it. The cases share one home, and their order matters: each
  // first bundle differs from the one the previous case left in the file, so the first call
  // rewrites it and no old marker survives.
  const struct {
    std::string_view name;
    std::string first, second;
    bool kept;
  } cases[] = {
      {"started twice from Applications", "/Applications/Quorin Rededez.app", "/Applications/Quorin Rededez.app", true},
      {"an escaped path still matches", "/Users/r&d/Apps/Q <1>.app", "/Users/r&d/Apps/Q <1>.app", true},
      {"moved elsewhere", "/Applications/Quorin Rededez.app", "/Users/a/Applications/Quorin Rededez.app", false},
      {"only part of the path matches", "/Applications/Quorin Rededez.app", "/Quorin Rededez.app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ensureLaunchAgent(c.first, tools));
    // The marker goes after the closing plist tag. It leaves the executable's element intact, so
    // only a rewrite can remove it.
    testsupport::writeWhole(agentFile(), fileText(agentFile()) + marker);

    ASSERT_TRUE(ensureLaunchAgent(c.second, tools));
    // A kept file has the first bundle's text plus the marker; a rewritten one has the second
    // bundle's text alone.
    EXPECT_EQ(fileText(agentFile()), c.kept ? plistFor(c.first) + marker : plistFor(c.second));
  }
}

// A plain file standing where a folder is needed makes the creation fail, and the error names that
// blocking path, not the deeper folder asked for.
TEST_F(EnsureLaunchAgent, ReportsWhatItCouldNotDo) {
  const std::string bundle = "/Applications/Quorin Rededez.app";
  const struct {
    std::string_view name;
    std::string blocker;  // a file where a folder must go, below home
    std::string home;
    std::string error;
  } cases[] = {
      {"no home folder", "", "", "$HOME is not defined"},
      {"the logs folder is a file", "Library/Logs", "home",
       "mkdir " + dir.path() + "/home/Library/Logs: not a directory"},
      {"the agents folder is a file", "Library/LaunchAgents", "home",
       "mkdir " + dir.path() + "/home/Library/LaunchAgents: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the blocker of the case before, which would otherwise trigger its own error again.
    std::filesystem::remove_all(dir.path() + "/home");
    tools.home = c.home.empty() ? "" : dir.path() + "/" + c.home;
    if (!c.blocker.empty()) testsupport::writeWhole(tools.home + "/" + c.blocker, "file");

    auto made = ensureLaunchAgent(bundle, tools);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
    // Looks below the fixed home path, because tools.home is empty in the first case.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/home/Library/LaunchAgents/com.quorin.connect.plist"));
  }
}

}  // namespace
}  // namespace install
