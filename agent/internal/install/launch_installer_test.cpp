#include "agent/internal/install/launch_installer.h"

#include <gtest/gtest.h>

#include "agent/internal/install/test_support.h"
#include "tests/support/process.h"

namespace install {
namespace {

using testing::ToolCall;

TEST(LaunchInstaller, ADiskImageIsInstalledAndAnythingElseIsOpened) {
  testsupport::TempDir dir;
  testing::StandIns standIns(dir.path() + "/tools");
  MacTools tools = testing::standInTools(standIns, dir.path());
  tools.executable = dir.path() + "/bin/tamlo-connect";  // no bundle: the disk image route says so at once
  const std::string opening =
      "Opening the Quorin Rededez installer - follow its prompts to finish updating (macOS will ask for your "
      "password). Reopen Quorin Rededez once the installer finishes.";
  const std::string noBundle = "Quorin Rededez is not running from an app bundle";

  // The paths cover an upper-case extension, no extension, a ".dmg" that belongs to a folder and
  // one that is not the last extension. Only the first two cases count as disk images.
  const struct {
    std::string path;
    std::string opener;  // empty: the stand-in
    std::string error;   // empty: the package was opened
  } cases[] = {
      {"/tmp/quorin-connect-update-1.dmg", "", noBundle},
      {"/tmp/quorin-connect-update-2.DMG", "", noBundle},
      {"/tmp/quorin-connect-update-3.pkg", "", ""},
      {"/tmp/quorin-connect-update-4", "", ""},
      {"/tmp/x.dmg/quorin-connect-update-5", "", ""},
      {"/tmp/quorin-connect-update-6.dmg.pkg", "", ""},
      {"/tmp/quorin-connect-update-7.pkg", "tamlo-no-such-opener",
       "exec: \"tamlo-no-such-opener\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Clears the record, so the calls checked below belong to this case alone.
    std::filesystem::remove(dir.path() + "/tools/calls");
    MacTools caseTools = tools;
    if (!c.opener.empty()) caseTools.packageOpener = c.opener;
    int quits = 0;

    auto outcome = launchInstaller(
        c.path, [&] { ++quits; }, caseTools);

    // Zero on both routes: the disk image route fails before it reaches the hook, and the package
    // route does not use it.
    EXPECT_EQ(quits, 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
      // No tool may have run: the image is refused before it is attached, and the unknown opener
      // never starts.
      EXPECT_EQ(standIns.calls(), std::vector<ToolCall>{});
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->status, "launched-macos-installer");
    EXPECT_EQ(outcome->message, opening);
    ASSERT_TRUE(testing::eventually([&] { return !standIns.calls().empty(); }));  // not waited for
    EXPECT_EQ(standIns.calls(), (std::vector<ToolCall>{{"package-opener", {c.path}}}));
  }
}

}  // namespace
}  // namespace install
