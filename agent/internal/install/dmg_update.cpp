/*
 * Installs an update from a disk image in nested steps, each undoing what it set up. The outer
 * step finds the running bundle and makes a mount folder, the next attaches and detaches the
 * image, and the innermost copies the app beside the bundle, starts the swap script and calls the
 * quit hook. Errors travel back through the same layers, so the image is detached and the mount
 * folder removed after a failed copy too.
 */
#include "agent/internal/install/dmg_update.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "agent/internal/base/process.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/install/app_bundle.h"
#include "agent/internal/install/paths.h"
#include "agent/internal/install/swap_script.h"

namespace install {

namespace {

base::Result<std::string> makeMountFolder(const std::string& tempFolder) {
  std::string path = joinPath(tempFolder, "quorin-connect-update-mount-XXXXXX");
  // mkdtemp replaces the six X characters inside path's own buffer, so the returned string is the
  // name of the folder really created.
  if (::mkdtemp(path.data()) == nullptr) {
    return base::failWrap("create a mount folder in " + tempFolder, base::Error::fromErrno(errno));
  }
  return path;
}

// The entries of the folder whose names end in ".app".
base::Result<std::vector<std::string>> appsIn(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return base::failWrap("open " + folder, base::Error::fromErrno(errno));
  std::vector<std::string> apps;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.ends_with(".app")) apps.push_back(joinPath(folder, name));
  }
  ::closedir(dir);
  return apps;
}

// Trimmed because tools end their output with a newline, which would otherwise land at the end of
// the error message.
std::string combinedOutput(const base::ProcessRun& run) { return std::string(base::trimSpace(run.out + run.err)); }

// With the image attached on mount: stages its app beside the bundle and hands over to the script.
base::Result<InstallerOutcome> installFromMountedImage(const std::string& mount, const std::string& bundle,
                                                       const QuitHook& quit, const MacTools& tools) {
  auto apps = appsIn(mount);
  if (!apps) return base::fail(apps.error());
  if (apps->size() != 1) return base::fail("the update disk image does not contain exactly one app");

  const std::string staged = bundle + ".update";
  std::error_code ignored;
  // ditto merges into an existing folder, so files left from an earlier try would mix with the new
  // app.
  std::filesystem::remove_all(staged, ignored);
  const base::ProcessRun copy = base::runProcess(tools.ditto, {apps->front(), staged});
  if (copy.error) {
    // A copy that failed midway can leave part of the app behind.
    std::filesystem::remove_all(staged, ignored);
    return base::fail("copy the update (is " + parentFolder(bundle) + " writable?): " + copy.error->message() + ": " +
                      combinedOutput(copy));
  }

  // The script gets this process's id and must be running before quit is called, as nothing could
  // start it afterwards.
  if (auto script = startSwapScript(::getpid(), bundle, staged, tools); !script) {
    std::filesystem::remove_all(staged, ignored);
    return base::fail(script.error());
  }
  // The hook may be empty. It runs while the image is still attached, so it has to return for the
  // detach and the folder removal to happen.
  if (quit) quit();
  return InstallerOutcome{"launched-macos-installer",
                          "Installing the update - Quorin Rededez will close and reopen in a few seconds."};
}

base::Result<InstallerOutcome> installFromImage(const std::string& image, const std::string& mount,
                                                const std::string& bundle, const QuitHook& quit,
                                                const MacTools& tools) {
  // Naming the mount point means the app can be found without parsing hdiutil's output.
  const base::ProcessRun attach =
      base::runProcess(tools.hdiutil, {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, image});
  if (attach.error) {
    return base::fail("open the update disk image: " + attach.error->message() + ": " + combinedOutput(attach));
  }
  auto outcome = installFromMountedImage(mount, bundle, quit, tools);
  // Runs whether or not the install worked. Its own result is dropped, since the outcome is
  // already decided.
  base::runProcess(tools.hdiutil, {"detach", "-quiet", mount});
  return outcome;
}

}  // namespace

base::Result<InstallerOutcome> installDMGUpdate(const std::string& image, const QuitHook& quit, const MacTools& tools) {
  // Checked first, so a program outside a bundle fails before any folder is made or tool is run.
  const std::string bundle = currentAppBundle(tools);
  if (bundle.empty()) return base::fail("Quorin Rededez is not running from an app bundle");
  auto mount = makeMountFolder(tools.tempFolder);
  if (!mount) return base::fail(mount.error());
  auto outcome = installFromImage(image, *mount, bundle, quit, tools);
  // Only the empty folder goes: should the image still be attached there, its files stay untouched.
  ::rmdir(mount->c_str());
  return outcome;
}

}  // namespace install
