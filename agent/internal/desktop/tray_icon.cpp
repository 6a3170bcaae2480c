/*
 * Writes the compiled-in icon under a given folder and returns the file's path, or stops at the
 * first failing step with an error.
 */
#include "agent/internal/desktop/tray_icon.h"

#include <string_view>

#include "agent/internal/base/files.h"

namespace desktop {

base::Result<std::string> writeTrayIcon(const std::string& folder) {
  if (folder.empty()) return base::fail("write the tray icon: no folder to write it to");
  const std::string dir = folder + "/tamlo-connect";
  if (auto made = base::makeDirectories(dir, 0700); !made) return base::failWrap("write the tray icon", made.error());
  const std::string path = dir + "/tray-icon.png";
  const auto png = trayIconPng();
  // The file is readable by all, but its folder's 0700 keeps other users from reaching it.
  auto written =
      base::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0644);
  if (!written) return base::failWrap("write the tray icon", written.error());
  return path;
}

}  // namespace desktop
