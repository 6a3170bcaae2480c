/*
 * Picks the way to install an update by its file extension: disk images go to installDMGUpdate,
 * other files to the package opener.
 */
#include "agent/internal/install/launch_installer.h"

#include <string_view>

#include "agent/internal/base/process.h"
#include "agent/internal/base/strings.h"

namespace install {

namespace {

// From the last "." of the last element to the end; empty when that element has none.
std::string_view extensionOf(std::string_view path) {
  // Stops at the last slash, so "/tmp/x.dmg/file" has no extension, and "a.dmg.pkg" gives ".pkg".
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace

base::Result<InstallerOutcome> launchInstaller(const std::string& path, const QuitHook& quit, const MacTools& tools) {
  if (base::toLowerASCII(extensionOf(path)) == ".dmg") return installDMGUpdate(path, quit, tools);
  // Success only means that the opener started. The quit hook is not called on this route, as the
  // user quits and reopens the program.
  if (auto opened = base::startProcess(tools.packageOpener, {path}); !opened) return base::fail(opened.error());
  return InstallerOutcome{"launched-macos-installer",
                          "Opening the Quorin Rededez installer - follow its prompts to finish updating (macOS will "
                          "ask for your password). Reopen Quorin Rededez once the installer finishes."};
}

}  // namespace install
