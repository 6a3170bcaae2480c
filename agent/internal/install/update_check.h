#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace install {

// The outcome of an update check, as the window and the menu show it.
struct UpdateCheckResult {
  bool updateAvailable = false;
  std::string version;  // the newer version, or this build's when up to date
  std::string status;   // "up-to-date", "no-artifact-published", "unsupported-platform", "error", or the installer's
  std::string message;  // for the user

  static constexpr auto jsonFields() {
    using base::json::field, base::json::kOmitEmpty;
    return std::tuple{field("updateAvailable", &UpdateCheckResult::updateAvailable),
                      field("version", &UpdateCheckResult::version, kOmitEmpty),
                      field("status", &UpdateCheckResult::status),
                      field("message", &UpdateCheckResult::message, kOmitEmpty)};
  }
};

// Whose entry of the update manifest applies.
enum class Platform { MacOS, Linux };

#ifdef __APPLE__
inline constexpr Platform kBuildPlatform = Platform::MacOS;
#else
inline constexpr Platform kBuildPlatform = Platform::Linux;
#endif

// What starting an installer reports: the status and message of the check's result.
struct InstallerOutcome {
  std::string status;
  std::string message;
};

// Starts the installer at the given path of a verified download.
using InstallerLauncher = std::function<base::Result<InstallerOutcome>(const std::string& path)>;

// Everything an update check takes from the program around it.
struct UpdateEnvironment {
  std::string ownVersion;  // this build's version
  std::string updateBase;  // the build's update base address; blank to ask the site instead
  Platform platform = kBuildPlatform;
  // The package manager that installed this program ("apt"), which then updates it; empty when
  // the program updates itself.
  std::string packageManager;
  // True while any transfer is in progress; unset counts as none.
  std::function<bool()> transfersInProgress;
  InstallerLauncher launchInstaller;
  std::chrono::milliseconds manifestDeadline = std::chrono::seconds(15);
  std::chrono::milliseconds downloadDeadline = std::chrono::seconds(300);
};

// Looks for a newer build of this platform in the update manifest and, when there is one and no
// transfer is in progress, downloads it, checks its digest and starts its installer. `site` is the
// Quorin site to ask when the build names no update base address (empty when none is known). Every
// failure ends in a result with status "error" and a message that carries its cause; the check
// keeps no state between calls.
UpdateCheckResult checkForUpdate(const base::Context& context, const UpdateEnvironment& environment,
                                 std::string_view site);

}  // namespace install
