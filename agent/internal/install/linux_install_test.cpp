/*
 * Tests the first start on Linux together with the pieces it relies on: login entries, XDG
 * folders, the bundle swap and the ending of running copies. The LinuxInstall fixture builds small
 * bundles in a temporary folder and passes an installation whose dialog, start and end hooks
 * merely record what they were asked, so its tests launch and end no program. Copying, swapping
 * and writing entries run for real on files below that folder. The tests after it call the folder
 * lookup, the swap and the process functions directly.
 */
#include "agent/internal/install/linux_install.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/internal/base/files.h"
#include "agent/internal/install/bundle_swap.h"
#include "agent/internal/install/desktop_entry.h"
#include "agent/internal/install/login_entries.h"
#include "agent/internal/install/running_copies.h"
#include "tests/support/process.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A missing file gives a placeholder text, so a comparison fails with a readable value instead of
// dereferencing an empty result.
std::string contentOf(const std::string& path) {
  auto text = base::readFile(path);
  return text ? *text : std::string("<missing>");
}

// A bundle as the release tarball unpacks it.
std::string makeBundle(const std::string& at, std::string_view programText) {
  writeFile(at + "/" + std::string(kExecutableName), programText);
  writeFile(at + "/" + std::string(kBundleMarker), "");
  writeFile(at + "/" + std::string(kBundleIcon), "<svg/>");
  return at;
}

class LoggerFixture {
 protected:
  // Descriptor 2 is standard error, so warnings show up in the test output.
  connectlog::Logger logger{std::make_shared<connectlog::FdWriter>(2), std::make_shared<connectlog::LevelVar>()};
};

// An empty optional means that the hook was not called at all, which a plain string could not tell
// from a call with an empty path.
struct Recorded {
  int confirms = 0;
  std::optional<std::string> started;
  std::optional<std::string> ended;
};

class LinuxInstall : public ::testing::Test, protected LoggerFixture {
 protected:
  // Has to be declared before places, whose initializer reads its path.
  testsupport::TempDir temp;
  LinuxPlaces places{.dataHome = temp.path() + "/data", .configHome = temp.path() + "/config"};
  Recorded recorded;

  // The hooks capture this fixture, so the returned installation must not be used after the test
  // has ended. The answer is what the dialog gives back when it is reached.
  LinuxInstallation installation(const std::string& bundle, bool answer) {
    return {.places = places,
            .bundle = bundle,
            .confirm = [this, answer](const std::string& title, const std::string&, const std::string& yes,
                                      const std::string& no) -> base::Result<bool> {
              ++recorded.confirms;
              EXPECT_EQ(title, "Move Quorin Rededez to your applications?");
              EXPECT_EQ(yes, "Move to Applications");
              EXPECT_EQ(no, "Not Now");
              return answer;
            },
            .start = [this](const std::string& executable) -> base::Status {
              recorded.started = executable;
              return {};
            },
            .endRunningCopies = [this](const std::string& executable) { recorded.ended = executable; }};
  }
};

// The dialog would answer yes here, so a count of zero shows that it was never reached.
TEST_F(LinuxInstall, AProgramOutsideABundleAsksNothingAndWritesNothing) {
  EXPECT_FALSE(prepareLinuxInstallation(installation("", true), logger));
  EXPECT_EQ(recorded.confirms, 0);
  EXPECT_FALSE(fs::exists(places.autostartEntry()));
  // The lookup gives an empty text for a path outside a bundle, the same value that makes
  // prepareLinuxInstallation return at once.
  EXPECT_EQ(linuxBundleOf(temp.path() + "/build/bin/tamlo-connect"), "");
}

TEST_F(LinuxInstall, ConfirmedItReplacesTheInstalledCopyEndsItsProcessAndStartsTheNewOne) {
  const std::string installed = places.installedBundle();
  makeBundle(installed, "old program");
  // Exists in the old bundle alone: it would survive if the new files were copied over the old
  // folder instead of the folder being replaced.
  writeFile(installed + "/left-over", "from the old version");
  const std::string unpacked = makeBundle(temp.path() + "/Downloads/quorin-rededez", "new program");

  EXPECT_TRUE(prepareLinuxInstallation(installation(unpacked, true), logger));
  EXPECT_EQ(contentOf(linuxBundleExecutable(installed)), "new program");
  EXPECT_FALSE(fs::exists(installed + "/left-over"));
  EXPECT_FALSE(fs::exists(installed + ".installing"));
  EXPECT_FALSE(fs::exists(installed + ".previous"));
  EXPECT_EQ(recorded.ended, linuxBundleExecutable(installed));
  EXPECT_EQ(recorded.started, linuxBundleExecutable(installed));
  // The installed copy writes its own entries when it starts.
  EXPECT_FALSE(fs::exists(places.autostartEntry()));
}

// The folder name holds a space, so the Exec line has to carry a path that needs quoting. The
// expected line comes from desktopExecKeyLine as well, so this checks which executable the entries
// name, not how the quoting looks.
TEST_F(LinuxInstall, DeclinedItStartsAtLoginFromWhereItRuns) {
  const std::string unpacked = makeBundle(temp.path() + "/My Apps/quorin-rededez", "program");
  EXPECT_FALSE(prepareLinuxInstallation(installation(unpacked, false), logger));
  EXPECT_FALSE(recorded.started);
  const std::string exec = desktopExecKeyLine({linuxBundleExecutable(unpacked)});
  EXPECT_NE(contentOf(places.autostartEntry()).find(exec + "\n"), std::string::npos);
  EXPECT_NE(contentOf(places.autostartEntry()).find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
  EXPECT_NE(contentOf(places.launcherEntry()).find(exec + "\n"), std::string::npos);
  EXPECT_NE(contentOf(places.launcherEntry()).find("Icon=" + unpacked + "/icons/quorin-rededez.svg\n"),
            std::string::npos);
}

// Runs three starts in a row on the same entries: the first writes them, the second finds its own
// Exec line, and the third comes from another folder.
TEST_F(LinuxInstall, EntriesForThisCopyStayAsTheyAreAndAMovedCopyRewritesThem) {
  const std::string installed = makeBundle(places.installedBundle(), "program");
  ASSERT_FALSE(prepareLinuxInstallation(installation(installed, true), logger));
  EXPECT_EQ(recorded.confirms, 0);  // the installed copy is not offered to itself

  // The added line leaves the Exec line as it was, so the next start must recognise the entry as
  // its own and not write it again.
  const std::string edited = contentOf(places.autostartEntry()) + "X-Users-Own=1\n";
  writeFile(places.autostartEntry(), edited);
  ASSERT_FALSE(prepareLinuxInstallation(installation(installed, true), logger));
  EXPECT_EQ(contentOf(places.autostartEntry()), edited);

  // Another folder means another Exec line, so the autostart entry is replaced as a whole and the
  // user's added line goes with it.
  const std::string moved = makeBundle(temp.path() + "/elsewhere/quorin-rededez", "program");
  ASSERT_FALSE(prepareLinuxInstallation(installation(moved, false), logger));
  EXPECT_NE(contentOf(places.autostartEntry()).find(desktopExecKeyLine({linuxBundleExecutable(moved)})),
            std::string::npos);
  EXPECT_EQ(contentOf(places.autostartEntry()).find("X-Users-Own"), std::string::npos);
}

TEST_F(LinuxInstall, APackagedCopyStaysWhereItIsAndOnlyStartsAtLogin) {
  const std::string packaged = makeBundle(temp.path() + "/opt/quorin-rededez", "program");
  // The file's text names the package manager; packageManagerOf gives it back without the line
  // end.
  writeFile(packaged + "/" + std::string(kPackageManagerFile), "apt\n");
  EXPECT_EQ(packageManagerOf(packaged), "apt");
  // The dialog would say yes, so it is the package file, not a refusal, that keeps this copy where
  // it is.
  EXPECT_FALSE(prepareLinuxInstallation(installation(packaged, true), logger));
  EXPECT_EQ(recorded.confirms, 0);
  EXPECT_TRUE(fs::exists(places.autostartEntry()));
  EXPECT_FALSE(fs::exists(places.launcherEntry()));  // the package installs it system-wide
}

TEST(LinuxPlaces, FollowTheXdgVariablesWhenTheyAreAbsolute) {
  // Copies the value, since the pointer from getenv may no longer be valid after the setenv calls
  // below.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const std::optional<std::string> data = saved("XDG_DATA_HOME");
  const std::optional<std::string> config = saved("XDG_CONFIG_HOME");
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  auto places = linuxPlaces();
  ASSERT_TRUE(places);
  EXPECT_EQ(places->installedBundle(), "/x/data/quorin-rededez");
  // The relative XDG_CONFIG_HOME is ignored, so the path falls back to .config in the home folder,
  // while the absolute XDG_DATA_HOME is used as given.
  EXPECT_EQ(places->autostartEntry(), base::homeDir() + "/.config/autostart/com.quorin.connect.desktop");
  EXPECT_EQ(places->launcherEntry(), "/x/data/applications/com.quorin.connect.desktop");
  // A variable that was not set before is removed again, because an empty value is not the same as
  // none.
  data ? ::setenv("XDG_DATA_HOME", data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  config ? ::setenv("XDG_CONFIG_HOME", config->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

// Covers the three cases in order on one target: nothing there yet, a bundle to replace, and a
// source that does not exist.
TEST(BundleSwap, TheTargetIsWholeAfterEverySwapAndAFailedOneChangesNothing) {
  testsupport::TempDir temp;
  const std::string target = temp.path() + "/bundle";
  makeBundle(temp.path() + "/first", "first");
  ASSERT_TRUE(swapIntoPlace(temp.path() + "/first", target));  // nothing there yet
  EXPECT_EQ(contentOf(linuxBundleExecutable(target)), "first");

  makeBundle(temp.path() + "/second", "second");
  ASSERT_TRUE(swapIntoPlace(temp.path() + "/second", target));
  EXPECT_EQ(contentOf(linuxBundleExecutable(target)), "second");
  // The staged folder is moved, not copied, so nothing remains at its old path, and the replaced
  // bundle's ".previous" folder is gone too.
  EXPECT_FALSE(fs::exists(temp.path() + "/second"));
  EXPECT_FALSE(fs::exists(target + ".previous"));

  EXPECT_FALSE(swapIntoPlace(temp.path() + "/missing", target));
  EXPECT_EQ(contentOf(linuxBundleExecutable(target)), "second");
}

// Both children run the same sleep program from different paths, so matching by program content or
// arguments would end the wrong one as well.
TEST(RunningCopies, EndsOnlyTheProcessesOfThatExactExecutable) {
  testsupport::TempDir temp;
  const std::string copy = temp.path() + "/quorin-rededez/tamlo-connect";
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file("/bin/sleep", copy);
  testsupport::ChildProcess installedCopy(copy, {"30"});
  testsupport::ChildProcess otherSleep("/bin/sleep", {"30"});
  // Started means exec'd: until then the child still runs this test's program.
  ASSERT_TRUE(testsupport::eventually([&] { return !processesRunning(copy).empty(); }));

  EXPECT_EQ(processesRunning(copy), std::vector<pid_t>{installedCopy.pid()});
  EXPECT_EQ(endProcessesRunning(copy), 1);
  // A child ended by a signal is reported as 128 plus the signal number, here 128 + 15 = 143.
  EXPECT_EQ(installedCopy.wait(5s), 128 + SIGTERM);
  EXPECT_FALSE(otherSleep.wait(0ms));  // same program name elsewhere: left alone
}

}  // namespace
}  // namespace install
