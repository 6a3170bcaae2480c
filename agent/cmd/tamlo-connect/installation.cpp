/*
 * Connects start-up to the install library, with the platform's route chosen at compile time. Its
 * boolean goes back to runApplication, which ends the process on true and carries on to listen on
 * false.
 */
#include "agent/cmd/tamlo-connect/installation.h"

#include "agent/internal/install/linux_install.h"
#include "agent/internal/install/prepare_installation.h"
#include "agent/internal/nativedialog/dialog.h"

namespace tamlo {

namespace {

base::Result<bool> confirm(const std::string& title, const std::string& message, const std::string& confirmLabel,
                           const std::string& cancelLabel) {
  return nativedialog::Confirm(title, message, confirmLabel, cancelLabel);
}

}  // namespace

bool runInstallationStep(connectlog::Logger& logger) {
#ifdef __APPLE__
  return install::prepareInstallation(logger, confirm);
#else
  const std::string bundle = install::currentLinuxBundle();
  // Without a bundle there is nothing to install, so start-up goes on.
  if (bundle.empty()) return false;
  auto places = install::linuxPlaces();
  if (!places) {
    // Not knowing the places costs the installation step, not the start: this warns and carries
    // on.
    logger.warn("Could not set Quorin Rededez to start at login", {{"error", places.error()}});
    return false;
  }
  const install::LinuxInstallation installation{
      .places = *places,
      .bundle = bundle,
      .confirm = confirm,
  };
  return install::prepareLinuxInstallation(installation, logger);
#endif
}

}  // namespace tamlo
