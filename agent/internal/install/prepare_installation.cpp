/*
 * Finds the running bundle, tries the move if it sits on a disk image, and otherwise falls through
 * to the launch agent.
 */
#include "agent/internal/install/prepare_installation.h"

#include "agent/internal/install/app_bundle.h"
#include "agent/internal/install/launch_agent.h"

namespace install {

bool prepareInstallation(connectlog::Logger& logger, const ConfirmDialog& confirm, const MacTools& tools) {
  const std::string bundle = currentAppBundle(tools);
  if (bundle.empty()) return false;
  // A declined or failed move gives false here, so the agent is still set below.
  if (runsFromDiskImage(bundle) && moveToApplications(bundle, logger, confirm, tools)) return true;
  if (auto agent = ensureLaunchAgent(bundle, tools); !agent) {
    logger.warn("Could not set Quorin Rededez to start at login", {{"error", agent.error()}});
  }
  return false;
}

}  // namespace install
