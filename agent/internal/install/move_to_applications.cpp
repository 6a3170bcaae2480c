/*
 * Asks the user and then installs a macOS app bundle by running the system's own tools as child
 * processes. The copy goes to a staging folder beside the target and is swapped in when complete,
 * so a failed copy never touches the installed app. Failures of the copy, the swap and the start
 * are logged and end the move; the results of pkill and xattr are ignored.
 */
#include "agent/internal/install/move_to_applications.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "agent/internal/base/process.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/install/app_bundle.h"
#include "agent/internal/install/bundle_swap.h"
#include "agent/internal/install/paths.h"

namespace install {

namespace {

void removeAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

bool moveToApplications(const std::string& bundle, connectlog::Logger& logger, const ConfirmDialog& confirm,
                        const MacTools& tools) {
  auto confirmed = confirm("Move Quorin Rededez to Applications?",
                           "Quorin Rededez is running from the disk image. Move it to your Applications folder so it "
                           "keeps working after the disk image is ejected and starts automatically when you log in.",
                           "Move to Applications", "Not Now");
  // A dialog that could not be shown counts as a refusal; nothing has been changed yet.
  if (!confirmed || !*confirmed) return false;

  const std::string installed = joinPath(tools.applicationsFolder, lastElement(bundle));
  const std::string staging = installed + ".installing";
  // Leftovers of an interrupted attempt would otherwise be merged into the new app.
  removeAll(staging);

  base::ProcessRun copy = base::runProcess(tools.ditto, {bundle, staging});
  if (copy.error) {
    const std::string output = copy.out + copy.err;
    logger.warn("Could not copy Quorin Rededez to Applications",
                {{"error", *copy.error}, {"output", base::trimSpace(output)}});
    removeAll(staging);
    return false;
  }

  // Ends an older copy that runs from the Applications folder; none running is fine too.
  base::runProcess(tools.pkill, {"-TERM", "-f", bundleExecutable(installed)});

  if (auto swapped = swapIntoPlace(staging, installed); !swapped) {
    logger.warn("Could not install Quorin Rededez into Applications", {{"error", swapped.error()}});
    removeAll(staging);
    return false;
  }

  base::runProcess(tools.xattr, {"-dr", "com.apple.quarantine", installed});

  // The calling copy may still be running, and without "-n" open would bring that one to the front
  // instead of starting the installed one.
  if (auto opened = base::startProcess(tools.open, {"-n", installed}); !opened) {
    logger.warn("Could not start Quorin Rededez from Applications", {{"error", opened.error()}});
    return false;
  }
  return true;
}

}  // namespace install
