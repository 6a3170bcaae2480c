/*
 * Checks how a bundle is derived from an executable path, and which bundle paths count as running
 * from an image. The first test builds real files and links in a temporary folder, because link
 * following depends on what is on disk; the others compare plain strings or ask about the test
 * program itself.
 */
#include "agent/internal/install/app_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace install {
namespace {

namespace fs = std::filesystem;

TEST(AppBundleOf, FindsTheBundleThreeLevelsAboveAnExecutableInMacOS) {
  testsupport::TempDir dir;
  // Results come back with links resolved, so the root must be canonical too; a temporary folder
  // that itself lies behind a link would otherwise never match the expected strings.
  const std::string root = fs::canonical(dir.path()).string();
  for (const char* file : {"Q.app/Contents/MacOS/tamlo-connect", "Q.APP/Contents/MacOS/tamlo-connect",
                           "Q.app/Contents/Resources/tamlo-connect", "tamlo-connect"}) {
    testsupport::writeWhole(root + "/" + file, "binary");
  }
  fs::create_directories(root + "/bin");
  fs::create_symlink(root + "/Q.app/Contents/MacOS/tamlo-connect", root + "/bin/tamlo-connect");
  fs::create_directory_symlink(root + "/Q.app", root + "/Alias.app");
  // This name lacks the ".app" ending, so its case passes only when the link is followed to Q.app
  // before the names are checked.
  fs::create_directory_symlink(root + "/Q.app", root + "/alias");

  const struct {
    std::string executable;
    std::string startFolder;
    std::string bundle;
  } cases[] = {
      {root + "/Q.app/Contents/MacOS/tamlo-connect", "/elsewhere", root + "/Q.app"},
      {"./Q.app/Contents/MacOS/tamlo-connect", root, root + "/Q.app"},
      {"Q.app/Contents/MacOS/tamlo-connect", root, root + "/Q.app"},
      {"Q.app/Contents/MacOS/tamlo-connect", "", ""},
      // Links are followed: to the bundle's executable, or through a bundle-like name elsewhere.
      {root + "/bin/tamlo-connect", "", root + "/Q.app"},
      {root + "/alias/Contents/MacOS/tamlo-connect", "", root + "/Q.app"},
      {root + "/Alias.app/Contents/MacOS/tamlo-connect", "", root + "/Q.app"},
      // A path that cannot be resolved is judged as written.
      {"/Volumes/Quorin/Quorin Rededez.app/Contents/MacOS/tamlo-connect", "", "/Volumes/Quorin/Quorin Rededez.app"},
      {root + "/Q.APP/Contents/MacOS/tamlo-connect", "", ""},
      {root + "/Q.app/Contents/Resources/tamlo-connect", "", ""},
      {root + "/tamlo-connect", "", ""},
      {"", root, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(appBundleOf(c.executable, c.startFolder), c.bundle) << c.executable;
}

TEST(CurrentAppBundle, TheTestProgramIsNoBundle) { EXPECT_EQ(currentAppBundle(), ""); }

// The false cases are near misses: "/Users/a/Volumes/" does not start the path, "/VolumesX/"
// differs before the second slash, and "/AppTranslocation.app" has no slash right after the word.
TEST(RunsFromDiskImage, MountedImagesAndTranslocatedCopies) {
  const struct {
    std::string_view bundle;
    bool fromImage;
  } cases[] = {
      {"/Volumes/Quorin Rededez/Quorin Rededez.app", true},
      {"/private/var/folders/xy/T/AppTranslocation/1234/d/Quorin Rededez.app", true},
      {"/Applications/Quorin Rededez.app", false},
      {"/Users/a/Volumes/Quorin Rededez.app", false},
      {"/VolumesX/Quorin Rededez.app", false},
      {"/Users/a/AppTranslocation.app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runsFromDiskImage(c.bundle), c.fromImage) << c.bundle;
}

}  // namespace
}  // namespace install
