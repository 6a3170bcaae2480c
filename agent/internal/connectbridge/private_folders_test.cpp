/*
 * Runs both folder rules against real directories and symbolic links in a temporary tree. The home
 * folder is passed in as an argument, so the results do not hang on the account that runs the
 * tests. Each test builds its tree, then walks a table of cases, tracing the path so that a
 * failure names it.
 */
#include "agent/internal/connectbridge/private_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process.h"

namespace connectbridge {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFolders, PagesMayNotChooseHiddenFoldersOrTheHomeItself) {
  testsupport::TempDir root;
  const std::string home = root.path() + "/home";
  fs::create_directories(home + "/.config/autostart");
  fs::create_directories(home + "/Downloads");
  fs::create_directories(home + "/Links");
  // Both links have visible names, so Links/settings and Links/me can be refused only by following
  // them; judged as written, they would pass.
  fs::create_symlink(home + "/.config", home + "/Links/settings");
  fs::create_symlink(home, home + "/Links/me");

  const struct {
    std::string folder;
    bool refused;
  } cases[] = {
      {home + "/.config/autostart", true},
      {home + "/.ssh", true},  // need not exist
      {home + "/.local/share/applications", true},
      {home, true},
      {home + "/", true},
      {home + "/Downloads/../.config", true},
      {home + "/Links/settings", true},            // a link to a hidden folder
      {home + "/Links/settings/autostart", true},  // and below it
      {home + "/Links/me", true},                  // a link to the home folder
      {home + "/Links/me/.ssh", true},
      {root.path() + "/elsewhere/.hidden", true},
      {home + "/Downloads", false},
      {home + "/Downloads/new/deeper", false},
      {home + "/Links", false},
      {home + "/my.files", false},
      {root.path() + "/elsewhere", false},
      {"relative/.hidden", false},  // left to the preferences' own rule for relative paths
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto refusal = pageDownloadFolderRefusal(c.folder, home);
    EXPECT_EQ(refusal.has_value(), c.refused) << refusal.value_or("");
  }
  // Pins the whole message, since the table checks only whether there is a refusal. The path
  // appears twice: first as given, then as the hidden folder found, which ends at the first
  // element starting with a dot.
  EXPECT_EQ(pageDownloadFolderRefusal(home + "/.ssh", home),
            "download directory \"" + home + "/.ssh\" lies inside the hidden folder \"" + home +
                "/.ssh\"; a page may not choose it");
  EXPECT_EQ(pageDownloadFolderRefusal(home, home), "download directory \"" + home + "\" is the home folder; a page may not choose it");
}

TEST(PrivateFolders, NoDownloadCreatesAHiddenEntryDirectlyInTheHome) {
  testsupport::TempDir root;
  const std::string home = root.path() + "/home";
  fs::create_directories(home + "/Downloads");
  fs::create_symlink(home, root.path() + "/home-link");

  // Only the first element below the home decides: .config/autostart/x.desktop begins with a dot
  // and is refused, while Photos/.thumbnails begins with "Photos" and passes. The last two folders
  // are not the home, so hidden names are accepted there.
  const struct {
    std::string folder;
    std::string destination;
    bool refused;
  } cases[] = {
      {home, home + "/.bashrc", true},
      {home, home + "/.config/autostart/x.desktop", true},
      {root.path() + "/home-link", root.path() + "/home-link/.profile", true},
      {home, home + "/report.pdf", false},
      {home, home + "/Photos/.thumbnails", false},  // inside a folder the download made visibly
      {home + "/Downloads", home + "/Downloads/.hidden", false},
      {root.path(), root.path() + "/.x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(createsHiddenEntryInHome(c.folder, c.destination, home), c.refused);
  }
}

}  // namespace
}  // namespace connectbridge
