#pragma once

// The Linux bundle: one folder holding the program, its icons and a marker file that says the
// folder is a bundle (a program built in a build folder is not one, and installs nothing). A copy
// put in place by the system's package manager names that manager in a second file.

#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace install {

inline constexpr std::string_view kProductName = "Quorin Rededez";
inline constexpr std::string_view kExecutableName = "tamlo-connect";
inline constexpr std::string_view kBundleMarker = "quorin-rededez.bundle";
inline constexpr std::string_view kPackageManagerFile = "package-manager";
inline constexpr std::string_view kBundleIcon = "icons/quorin-rededez.svg";
// The per-user install folder's name under the user's data folder.
inline constexpr std::string_view kInstallFolderName = "quorin-rededez";
// The file name of the launcher and of the autostart entry.
inline constexpr std::string_view kDesktopEntryName = "com.quorin.connect.desktop";

// The user's folders as the XDG base-directory rules name them: $XDG_DATA_HOME and
// $XDG_CONFIG_HOME when they are absolute paths, else ~/.local/share and ~/.config.
struct LinuxPlaces {
  std::string dataHome;
  std::string configHome;

  std::string installedBundle() const { return dataHome + "/" + std::string(kInstallFolderName); }
  std::string launcherEntry() const { return dataHome + "/applications/" + std::string(kDesktopEntryName); }
  std::string autostartEntry() const { return configHome + "/autostart/" + std::string(kDesktopEntryName); }
};
base::Result<LinuxPlaces> linuxPlaces();

// The bundle that holds `executable` (resolved, absolute): its folder when the folder has the
// marker file, else empty.
std::string linuxBundleOf(std::string_view executable);
// The same for this process's executable.
std::string currentLinuxBundle();

// The program inside a Linux bundle.
inline std::string linuxBundleExecutable(std::string_view bundle) {
  return std::string(bundle) + "/" + std::string(kExecutableName);
}

// The package manager that installed the bundle ("apt"), or nothing for a copy the user unpacked.
std::optional<std::string> packageManagerOf(std::string_view bundle);

}  // namespace install
