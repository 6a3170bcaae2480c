#include "agent/internal/install/dmg_update.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/install/swap_script.h"
#include "agent/internal/install/test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace install {
namespace {

using testing::bundleVersion;
using testing::makeBundle;
using testing::ToolCall;

// Attaching copies the "image" (a folder) into the mount folder; detaching empties it again.
constexpr std::string_view kHdiutil =
    "case \"$1\" in\n"
    "attach)\n"
    "  [ -d \"$7\" ] || { echo ' hdiutil: attach failed - No such file or directory' >&2; exit 1; }\n"
    "  cp -R \"$7\"/. \"$6\"/ ;;\n"
    "detach) find \"$3\" -mindepth 1 -delete ;;\n"
    "esac\n";

// Members are initialised in the order they are declared. The tools initialiser reads dir,
// standIns and bundle, so it must stay below them.
class InstallDMGUpdate : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testing::StandIns standIns{dir.path() + "/tools"};
  std::string bundle = dir.path() + "/Apps/Quorin Rededez.app";
  std::string staged = bundle + ".update";
  std::string image = dir.path() + "/update.dmg";
  MacTools tools = [this] {
    MacTools made = testing::standInTools(standIns, dir.path());
    made.hdiutil = standIns.add("hdiutil", std::string(kHdiutil));
    made.executable = bundle + "/Contents/MacOS/tamlo-connect";
    return made;
  }();
  // An entry of "new" proves that the copy was complete when the hook ran; the vector's length
  // tells how often it ran.
  std::vector<std::string> quits;  // the staged copy's version at each call of the quit hook

  void SetUp() override {
    makeBundle(bundle, "old");
    // An empty image folder is enough for attaching to succeed; each test adds the apps it needs.
    std::filesystem::create_directories(image);
  }

  base::Result<InstallerOutcome> install() {
    return installDMGUpdate(
        image, [this] { quits.push_back(bundleVersion(staged)); }, tools);
  }
};

TEST_F(InstallDMGUpdate, StagesTheImagesAppAndHandsOverToTheSwapScript) {
  // README and Extras do not end in ".app", so the image still counts as holding exactly one app.
  // The stale file in the staged folder must be gone after the install.
  makeBundle(image + "/Quorin Rededez.app", "new");
  testsupport::writeWhole(image + "/README", "not an app");
  testsupport::writeWhole(image + "/Extras/Tool", "not an app either");
  testsupport::writeWhole(staged + "/stale", "left from an earlier try");

  auto outcome = install();

  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->status, "launched-macos-installer");
  EXPECT_EQ(outcome->message, "Installing the update - Quorin Rededez will close and reopen in a few seconds.");
  EXPECT_EQ(bundleVersion(bundle), "old");
  EXPECT_EQ(bundleVersion(staged), "new");
  // Comparing the file lists would reveal the stale file if the old staged folder had been merged
  // into.
  EXPECT_EQ(testsupport::filesBelow(staged), testsupport::filesBelow(image + "/Quorin Rededez.app"));

  // The script is not waited for: its stand-in may record itself after the detach.
  ASSERT_TRUE(testing::eventually([&] { return standIns.calls().size() >= 4; }));
  std::vector<ToolCall> calls;
  std::vector<ToolCall> scripts;
  // The sh call is set apart because it may be recorded before or after the detach, while the
  // other three have a fixed order.
  for (ToolCall& call : standIns.calls()) (call.tool == "sh" ? scripts : calls).push_back(std::move(call));
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls[0].arguments.size(), 7u);
  // The folder's random suffix is not known beforehand, so the name is taken from the argument
  // after "-mountpoint". The size check above keeps this index in range.
  const std::string mount = calls[0].arguments[5];
  EXPECT_TRUE(mount.starts_with(tools.tempFolder + "/quorin-connect-update-mount-")) << mount;
  EXPECT_EQ(calls, (std::vector<ToolCall>{
                       {"hdiutil", {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, image}},
                       {"ditto", {mount + "/Quorin Rededez.app", staged}},
                       {"hdiutil", {"detach", "-quiet", mount}},
                   }));
  EXPECT_EQ(
      scripts,
      (std::vector<ToolCall>{
          {"sh", {"-c", swapScript(tools), "quorin-connect-update", std::to_string(::getpid()), bundle, staged}}}));
  EXPECT_EQ(quits, std::vector<std::string>{"new"});
  // Shows that the mount folder was removed again.
  EXPECT_TRUE(std::filesystem::is_empty(tools.tempFolder));
}

// Each case stops the install at a different point, and toolsRun shows how far it got. The failing
// ditto first creates "$2/Contents", so there is a partial copy to clean up, and ends its message
// with a space that must be trimmed. With a shell that does not exist the copy is complete, yet it
// still has to go.
TEST_F(InstallDMGUpdate, AFailureLeavesTheRunningBundleAndNoStagedCopy) {
  const struct {
    std::string_view name;
    std::vector<std::string> apps;  // on the image
    std::string ditto = "cp -R -- \"$1\" \"$2\"";
    std::string shell;       // empty: the stand-in
    std::string executable;  // empty: inside the bundle
    std::string tempFolder;  // empty: the usual one
    bool noImage = false;
    std::string error;
    std::vector<std::string> toolsRun;
  } cases[] = {
      {.name = "no app on the image",
       .error = "the update disk image does not contain exactly one app",
       .toolsRun = {"hdiutil attach", "hdiutil detach"}},
      {.name = "two apps on the image",
       .apps = {"Quorin Rededez.app", "Other.app"},
       .error = "the update disk image does not contain exactly one app",
       .toolsRun = {"hdiutil attach", "hdiutil detach"}},
      {.name = "the image cannot be attached",
       .noImage = true,
       .error = "open the update disk image: exit status 1: hdiutil: attach failed - No such file or directory",
       .toolsRun = {"hdiutil attach"}},
      {.name = "the app cannot be copied",
       .apps = {"Quorin Rededez.app"},
       .ditto = "mkdir -p \"$2/Contents\"; echo \"ditto: $2: Permission denied \" >&2; exit 1",
       .error = "copy the update (is " + dir.path() + "/Apps writable?): exit status 1: ditto: " + staged +
                ": Permission denied",
       .toolsRun = {"hdiutil attach", "ditto ", "hdiutil detach"}},
      {.name = "the script cannot start",
       .apps = {"Quorin Rededez.app"},
       .shell = "/nonexistent/sh",
       .error = "exec: \"/nonexistent/sh\": no such file or directory",
       .toolsRun = {"hdiutil attach", "ditto ", "hdiutil detach"}},
      {.name = "not running from a bundle",
       .executable = dir.path() + "/bin/tamlo-connect",
       .error = "Quorin Rededez is not running from an app bundle"},
      {.name = "no mount folder",
       .tempFolder = dir.path() + "/missing",
       .error = "create a mount folder in " + dir.path() + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one set of folders, so the image, the record of calls and the quits are
    // cleared to keep one case from showing up in the next.
    std::filesystem::remove_all(image);
    std::filesystem::remove(dir.path() + "/tools/calls");
    quits.clear();
    if (!c.noImage) std::filesystem::create_directories(image);
    for (const std::string& app : c.apps) makeBundle(image + "/" + app, "new");
    MacTools caseTools = tools;
    // Added anew for each case, which puts the working ditto back after the case that breaks it.
    caseTools.ditto = standIns.add("ditto", c.ditto);
    if (!c.shell.empty()) caseTools.shell = c.shell;
    if (!c.executable.empty()) caseTools.executable = c.executable;
    if (!c.tempFolder.empty()) caseTools.tempFolder = c.tempFolder;

    auto outcome = installDMGUpdate(
        image, [this] { quits.push_back(bundleVersion(staged)); }, caseTools);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
    // Which tools ran, hdiutil with its command.
    const auto calls = standIns.calls();
    std::vector<std::string> ran;
    // Other tools get an empty second part, hence the trailing space in the expected "ditto ".
    for (const ToolCall& call : calls)
      ran.push_back(call.tool + " " + (call.tool == "hdiutil" ? call.arguments[0] : ""));
    EXPECT_EQ(ran, c.toolsRun);
    // More than one tool run means the attach succeeded. The detach must then be last and name the
    // same mount folder as the attach.
    if (c.toolsRun.size() > 1) {
      EXPECT_EQ(calls.back().arguments, (std::vector<std::string>{"detach", "-quiet", calls.front().arguments[5]}));
    }
    EXPECT_EQ(bundleVersion(bundle), "old");
    EXPECT_FALSE(std::filesystem::exists(staged));
    // This looks at the usual temporary folder, also in the case that points the install at a
    // missing one.
    EXPECT_TRUE(std::filesystem::is_empty(tools.tempFolder));
    EXPECT_EQ(quits, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace install
