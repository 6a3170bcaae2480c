#include "agent/internal/install/move_to_applications.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "agent/internal/install/test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace install {
namespace {

using connectlog::Level;
using testing::bundleVersion;
using testing::CapturedLog;
using testing::makeBundle;
using testing::ToolCall;

struct DialogCall {
  std::string title, message, confirmLabel, cancelLabel;
  bool operator==(const DialogCall&) const = default;
};

class MoveToApplications : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testing::StandIns standIns{dir.path() + "/tools"};
  MacTools tools = testing::standInTools(standIns, dir.path());
  testing::TestLog log;
  // Has the shape of the path macOS uses when it runs a quarantined app from a translocated place;
  // just the last element may reach the installed name.
  std::string bundle = dir.path() + "/AppTranslocation/1234/d/Quorin Rededez.app";
  std::string installed = tools.applicationsFolder + "/Quorin Rededez.app";
  std::string staging = installed + ".installing";
  std::vector<DialogCall> dialogs;
  base::Result<bool> answer = true;

  void SetUp() override { makeBundle(bundle, "new"); }

  bool move() {
    return moveToApplications(
        bundle, log.logger,
        [this](const std::string& title, const std::string& message, const std::string& confirmLabel,
               const std::string& cancelLabel) {
          dialogs.push_back({title, message, confirmLabel, cancelLabel});
          return answer;
        },
        tools);
  }

  // Lists hidden leftovers as well, so a staging or ".previous" folder that stayed behind shows
  // up. Sorted because directory iteration has no fixed order.
  std::vector<std::string> applications() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tools.applicationsFolder)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }
};

TEST_F(MoveToApplications, ConfirmedCopiesSwapsInAndOpensTheInstalledCopy) {
  // The swap differs when there is no installed app to set aside, yet the outcome and the calls
  // must be the same.
  for (const bool olderCopy : {true, false}) {
    SCOPED_TRACE(olderCopy ? "an older copy is installed" : "nothing installed yet");
    std::filesystem::remove_all(tools.applicationsFolder);
    // Clears the record of calls, so the second round compares its own calls alone.
    std::filesystem::remove(dir.path() + "/tools/calls");
    dialogs.clear();
    if (olderCopy) makeBundle(installed, "old");
    // Left over from an interrupted earlier attempt: nothing of them may end up in the app.
    testsupport::writeWhole(staging + "/stale", "x");
    testsupport::writeWhole(installed + ".previous/stale", "x");

    EXPECT_TRUE(move());

    EXPECT_EQ(dialogs, (std::vector<DialogCall>{{"Move Quorin Rededez to Applications?",
                                                 "Quorin Rededez is running from the disk image. Move it to your "
                                                 "Applications folder so it keeps working after the disk image is "
                                                 "ejected and starts automatically when you log in.",
                                                 "Move to Applications", "Not Now"}}));
    EXPECT_EQ(bundleVersion(installed), "new");
    // Equal file lists show that neither stale file, from staging or from ".previous", got into
    // the app.
    EXPECT_EQ(testsupport::filesBelow(installed), testsupport::filesBelow(bundle));
    EXPECT_EQ(applications(), std::vector<std::string>{"Quorin Rededez.app"});
    // The source is copied, not moved, and has to stay complete.
    EXPECT_EQ(bundleVersion(bundle), "new");
    ASSERT_TRUE(testing::eventually([&] { return standIns.calls().size() >= 4; }));  // open is not waited for
    EXPECT_EQ(standIns.calls(), (std::vector<ToolCall>{
                                    {"ditto", {bundle, staging}},
                                    {"pkill", {"-TERM", "-f", installed + "/Contents/MacOS/tamlo-connect"}},
                                    {"xattr", {"-dr", "com.apple.quarantine", installed}},
                                    {"open", {"-n", installed}},
                                }));
    EXPECT_EQ(log.captured->records(), std::vector<std::string>{});
  }
}

TEST_F(MoveToApplications, NotNowOrNoDialogChangesNothing) {
  makeBundle(installed, "old");
  // No text stands for a click on "Not Now", a text for a dialog that failed; both must leave
  // everything alone, without even a log record.
  const std::optional<std::string> failures[] = {std::nullopt, "no dialog can be shown"};
  for (const auto& failure : failures) {
    answer = failure ? base::Result<bool>(base::fail(*failure)) : base::Result<bool>(false);

    EXPECT_FALSE(move());

    EXPECT_EQ(standIns.calls(), std::vector<ToolCall>{});
    EXPECT_EQ(applications(), std::vector<std::string>{"Quorin Rededez.app"});
    EXPECT_EQ(bundleVersion(installed), "old");
    EXPECT_EQ(log.captured->records(), std::vector<std::string>{});
  }
  // The list is not cleared between rounds, so two means that the question was asked once in each.
  EXPECT_EQ(dialogs.size(), 2u);
}

TEST_F(MoveToApplications, AFailedStepIsLoggedAndLeavesTheInstalledCopyWhole) {
  // The cases fail at successively later steps, so the list of tools grows: a failed copy stops
  // before pkill, a failed swap before xattr, and a failed start comes after xattr. The first one
  // prints spaces around its message, while the expected record holds it trimmed.
  const struct {
    std::string_view name;
    std::string ditto;  // the stand-in's body
    std::string open;   // empty: the stand-in
    std::string record;
    // Still "old" when the copy or the swap fails, but "new" when just the start fails, as the
    // swap is not undone.
    std::string installedVersion;
    std::vector<std::string> tools;
  } cases[] = {
      {"the copy fails half-way",
       "mkdir -p \"$2/Contents\"; printf '  ditto: %s: No space left on device \\n' \"$2\" >&2; exit 1",
       "",
       CapturedLog::record(Level::Warn, "Could not copy Quorin Rededez to Applications",
                           {{"error", "exit status 1"}, {"output", "ditto: " + staging + ": No space left on device"}}),
       "old",
       {"ditto"}},
      // The copy reports success but leaves nothing to rename into place.
      {"the new copy cannot be renamed into place",
       "exit 0",
       "",
       CapturedLog::record(Level::Warn, "Could not install Quorin Rededez into Applications",
                           {{"error", "rename " + staging + " " + installed + ": no such file or directory"}}),
       "old",
       {"ditto", "pkill"}},
      {"the installed copy cannot be started",
       "cp -R -- \"$1\" \"$2\"",
       "/nonexistent/open",
       CapturedLog::record(Level::Warn, "Could not start Quorin Rededez from Applications",
                           {{"error", "exec: \"/nonexistent/open\": no such file or directory"}}),
       "new",
       {"ditto", "pkill", "xattr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tools.applicationsFolder);
    std::filesystem::remove(dir.path() + "/tools/calls");
    makeBundle(installed, "old");
    const std::vector<std::string> oldFiles = testsupport::filesBelow(installed);
    // A fresh log for each case, because the expected list holds exactly one record.
    testing::TestLog caseLog;
    tools.ditto = standIns.add("ditto", c.ditto);
    tools.open = c.open.empty() ? standIns.add("open") : c.open;

    EXPECT_FALSE(moveToApplications(
        bundle, caseLog.logger, [](auto&&...) -> base::Result<bool> { return true; }, tools));

    EXPECT_EQ(caseLog.captured->records(), std::vector<std::string>{c.record});
    EXPECT_EQ(bundleVersion(installed), c.installedVersion);
    // Holds for the case that ends with the new version too, since makeBundle lays out both
    // versions with the same files.
    EXPECT_EQ(testsupport::filesBelow(installed), oldFiles);
    EXPECT_EQ(applications(), std::vector<std::string>{"Quorin Rededez.app"});
    std::vector<std::string> ran;
    // Names alone are compared here; the confirmed move above checks the arguments.
    for (const ToolCall& call : standIns.calls()) ran.push_back(call.tool);
    EXPECT_EQ(ran, c.tools);
  }
}

}  // namespace
}  // namespace install
