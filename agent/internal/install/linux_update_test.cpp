/*
 * Tests the Linux update with real archives, a real swap and the real restart script. The fixture
 * lays out an old bundle and starts a sleep process whose pid plays the application to wait for;
 * the archive's program is a shell script that writes a marker file, which shows whether and when
 * the new copy ran. Quitting sets a flag, so the tests end the sleep process themselves.
 */
#include "agent/internal/install/linux_update.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/install/linux_bundle.h"
#include "tests/support/process.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bundle tarball whose program, when run, writes `marker`; `withMarkerFile` false makes it no
// bundle.
std::string writeBundleArchive(const std::string& path, const std::string& marker, bool withMarkerFile) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  EXPECT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  const auto add = [writer](const std::string& name, const std::string& content, mode_t perm) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, perm);
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  };
  // Mode 0755 matters: installBundleUpdate rejects a program without the owner's execute bit.
  add("quorin-rededez/tamlo-connect", "#!/bin/sh\necho new > '" + marker + "'\n", 0755);
  if (withMarkerFile) add("quorin-rededez/quorin-rededez.bundle", "", 0644);
  archive_write_close(writer);
  archive_write_free(writer);
  return path;
}

class LinuxUpdateTest : public ::testing::Test {
 protected:
  testsupport::TempDir temp;
  std::string bundle = temp.path() + "/quorin-rededez";
  std::string marker = temp.path() + "/new-copy-started";
  // Stands in for the running application, which the restart waits for.
  testsupport::ChildProcess running{"/bin/sleep", {"30"}};
  bool quitAsked = false;

  void SetUp() override {
    fs::create_directories(bundle);
    std::ofstream(bundle + "/tamlo-connect") << "old program";
    std::ofstream(bundle + "/quorin-rededez.bundle");
  }

  LinuxUpdate update() {
    // With startDetached and swap left empty, the update uses base::startProcess, swapIntoPlace
    // and /bin/sh.
    return {.bundle = bundle, .pid = running.pid(), .quit = [this] { quitAsked = true; }};
  }
};

TEST_F(LinuxUpdateTest, SwapsTheNewBundleInAndStartsItOnceThisProcessHasEnded) {
  auto outcome = installBundleUpdate(writeBundleArchive(temp.path() + "/u.tar.gz", marker, true), update());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->status, "launched-linux-update");
  EXPECT_EQ(outcome->message, "Installing the update - Quorin Rededez will close and reopen in a few seconds.");
  EXPECT_TRUE(quitAsked);
  EXPECT_NE(base::readFile(bundle + "/tamlo-connect")->find("echo new"), std::string::npos);
  EXPECT_FALSE(fs::exists(bundle + ".update"));

  // Longer than the script's half-second sleep, so it has checked the pid again and found the
  // process still there.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(fs::exists(marker));  // still waiting for the old process
  running.signal(SIGTERM);
  // An ended child keeps its pid until it is reaped, and "kill -0" succeeds until then, so the
  // script could not go on without this.
  ASSERT_TRUE(running.wait(5s));
  EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(marker); }));
}

// Three refusals before the swap: an archive without the bundle marker, a file that is no archive,
// and an update without a bundle folder.
TEST_F(LinuxUpdateTest, AnArchiveWithoutABundleChangesNothing) {
  auto outcome = installBundleUpdate(writeBundleArchive(temp.path() + "/u.tar.gz", marker, false), update());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "the update does not hold a Quorin Rededez bundle");
  EXPECT_EQ(*base::readFile(bundle + "/tamlo-connect"), "old program");
  EXPECT_FALSE(fs::exists(bundle + ".update"));
  EXPECT_FALSE(quitAsked);

  std::ofstream(temp.path() + "/broken.tar.gz") << "not gzip";
  EXPECT_FALSE(installBundleUpdate(temp.path() + "/broken.tar.gz", update()));
  EXPECT_EQ(*base::readFile(bundle + "/tamlo-connect"), "old program");
  EXPECT_FALSE(quitAsked);
  // The first call already removed this archive, and no quit hook is set; the empty bundle is
  // refused before either is used.
  EXPECT_FALSE(installBundleUpdate(temp.path() + "/u.tar.gz", {.bundle = ""}));
}

}  // namespace
}  // namespace install
