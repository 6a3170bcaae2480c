/*
 * Gathers what the update check needs to know about this build and this run, then hands over to
 * install::checkForUpdate. The environment carries fixed facts (version, update base, package
 * manager) and two callbacks, one telling whether transfers are under way and one starting the
 * platform's installer.
 */
#include "agent/cmd/tamlo-connect/updates.h"

#include <unistd.h>

#include <algorithm>

#include "agent/cmd/tamlo-connect/version.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/install/launch_installer.h"
#include "agent/internal/install/linux_bundle.h"
#include "agent/internal/install/linux_update.h"

namespace tamlo {

namespace {

// The build's update base address (a build setting; empty: ask the paired site).
constexpr std::string_view kUpdateBase = TAMLO_UPDATE_BASE;

base::Result<install::InstallerOutcome> launchThisPlatformsInstaller(const std::string& path,
                                                                     const std::function<void()>& quit) {
#ifdef __APPLE__
  return install::launchInstaller(path, quit);
#else
  // This branch also passes the current bundle and this process's id; the macOS call needs just
  // the path and quit.
  return install::installBundleUpdate(path, {.bundle = install::currentLinuxBundle(), .pid = ::getpid(), .quit = quit});
#endif
}

}  // namespace

bool anyTransferInProgress(const std::vector<connectbridge::TransferSummary>& transfers) {
  return connectbridge::countInFlight(transfers) > 0;
}

std::string updateOrigin(std::string_view webOrigin, const std::vector<std::string>& trustedSites) {
  if (!base::isBlank(webOrigin)) return std::string(webOrigin);
  if (!trustedSites.empty()) return trustedSites.back();
  return {};
}

install::UpdateCheckResult checkForUpdate(const base::Context& context, const ApplicationUpdates& application) {
  std::string packageManager;
#ifndef __APPLE__
  // Without a bundle, or without a package manager found for it, the name stays empty.
  if (const std::string bundle = install::currentLinuxBundle(); !bundle.empty()) {
    packageManager = install::packageManagerOf(bundle).value_or("");
  }
#endif
  // Both callbacks hold references, to the engine and to application.quit, so they must not run
  // once either is gone. Transfers are listed when the callback is called, not here.
  const install::UpdateEnvironment environment{
      .ownVersion = kVersion,
      .updateBase = std::string(kUpdateBase),
      .packageManager = packageManager,
      .transfersInProgress = [&engine = application.engine] { return anyTransferInProgress(engine.ListTransfers()); },
      .launchInstaller =
          [&quit = application.quit](const std::string& path) { return launchThisPlatformsInstaller(path, quit); },
  };
  return install::checkForUpdate(context, environment, application.origin());
}

}  // namespace tamlo
