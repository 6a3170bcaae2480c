#include "agent/cmd/tamlo-connect/installation.h"

#include "agent/internal/base/process.h"
#include "agent/internal/install/linux_install.h"
#include "agent/internal/nativedialog/dialog.h"

namespace tamlo {

bool runInstallationStep(connectlog::Logger& logger) {
  const std::string bundle = install::currentLinuxBundle();
  if (bundle.empty()) return false;
  auto places = install::linuxPlaces();
  if (!places) {
    logger.warn("Could not set Quorin Rededez to start at login", {{"error", places.error()}});
    return false;
  }
  const install::LinuxInstallation installation{
      .places = *places,
      .bundle = bundle,
      .confirm = [](const std::string& title, const std::string& message, const std::string& confirm,
                    const std::string& cancel) { return nativedialog::Confirm(title, message, confirm, cancel); },
      .start = [](const std::string& executable) -> base::Status {
        auto started = base::startProcess(executable, {}, {.newProcessGroup = true});
        if (!started) return base::fail(started.error());
        return {};
      },
  };
  return install::prepareLinuxInstallation(installation, logger);
}

}  // namespace tamlo
