/*
 * Decides at start-up whether an unpacked bundle is first moved into the user's applications
 * folder, and otherwise makes it start at login. prepareLinuxInstallation is the entry point; it
 * hands over to moveToUserApplications when no package manager owns the bundle and it is not
 * already the installed one. The move builds a staging folder beside the installed bundle, so the
 * installed files stay as they are until the swap. A declined or failed move falls through to
 * writing the login entries for the bundle that is running.
 */
#include "agent/internal/install/linux_install.h"

#include <filesystem>

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/install/bundle_swap.h"
#include "agent/internal/install/login_entries.h"
#include "agent/internal/install/running_copies.h"

namespace install {

namespace {

constexpr std::string_view kMoveTitle = "Move Quorin Rededez to your applications?";
constexpr std::string_view kMoveMessage =
    "Quorin Rededez is running from the folder it was unpacked to. Move it to your applications so it keeps "
    "working when that folder is removed and starts automatically when you log in.";
constexpr std::string_view kMoveButton = "Move to Applications";
constexpr std::string_view kNotNowButton = "Not Now";

// weakly_canonical accepts a path whose tail does not exist, so this also works before anything
// was installed, and a bundle reached through a symlink still counts as the installed one.
bool samePlace(const std::string& a, const std::string& b) {
  std::error_code failed;
  return std::filesystem::weakly_canonical(a, failed) == std::filesystem::weakly_canonical(b, failed);
}

base::Status startInOwnGroup(const std::string& executable) {
  auto started = base::startProcess(executable, {}, {.newProcessGroup = true});
  if (!started) return base::fail(started.error());
  return {};
}

base::Status copyBundle(const std::string& bundle, const std::string& staging) {
  std::error_code failed;
  std::filesystem::copy(
      bundle, staging, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, failed);
  if (failed) return base::fail("copy " + bundle + " to " + staging + ": " + failed.message());
  return {};
}

}  // namespace

bool prepareLinuxInstallation(const LinuxInstallation& installation, connectlog::Logger& logger) {
  const std::string& bundle = installation.bundle;
  if (bundle.empty()) return false;
  const auto packageManager = packageManagerOf(bundle);
  // A copy the package manager put in place stays where it is; so does the installed one.
  if (!packageManager && !samePlace(bundle, installation.places.installedBundle())) {
    // False covers a refusal, a failed dialog and a failed step alike; the start then goes on with
    // this copy.
    if (moveToUserApplications(installation, logger)) return true;
  }
  // The package installs its launcher system-wide.
  const Launcher launcher = packageManager ? Launcher::Skip : Launcher::Write;
  if (auto ensured = ensureLoginEntries(bundle, installation.places, launcher); !ensured) {
    logger.warn("Could not set Quorin Rededez to start at login", {{"error", ensured.error()}});
  }
  return false;
}

bool moveToUserApplications(const LinuxInstallation& installation, connectlog::Logger& logger) {
  auto confirmed = installation.confirm(std::string(kMoveTitle), std::string(kMoveMessage), std::string(kMoveButton),
                                        std::string(kNotNowButton));
  if (!confirmed || !*confirmed) return false;

  const std::string installed = installation.places.installedBundle();
  const std::string staging = installed + ".installing";
  std::error_code ignored;
  // A leftover of an interrupted attempt would make the copy fail, because copyBundle does not
  // overwrite files that exist.
  std::filesystem::remove_all(staging, ignored);
  // The recursive copy creates just the last folder of its target, so the data folder has to exist
  // first.
  base::Status copied = base::makeDirectories(installation.places.dataHome, 0755);
  if (copied) copied = copyBundle(installation.bundle, staging);
  if (!copied) {
    logger.warn("Could not copy Quorin Rededez to your applications", {{"error", copied.error()}});
    std::filesystem::remove_all(staging, ignored);
    return false;
  }

  // An older copy running from the installed folder gives way before its files are replaced.
  const std::string executable = linuxBundleExecutable(installed);
  if (installation.endRunningCopies) {
    installation.endRunningCopies(executable);
  } else {
    endProcessesRunning(executable);
  }

  if (auto swapped = swapIntoPlace(staging, installed); !swapped) {
    logger.warn("Could not install Quorin Rededez into your applications", {{"error", swapped.error()}});
    std::filesystem::remove_all(staging, ignored);
    return false;
  }
  // From here on the new bundle stays installed even when it cannot be started; false then lets
  // this process carry on in its place.
  const base::Status started = installation.start ? installation.start(executable) : startInOwnGroup(executable);
  if (!started) {
    logger.warn("Could not start Quorin Rededez from your applications", {{"error", started.error()}});
    return false;
  }
  return true;
}

}  // namespace install
