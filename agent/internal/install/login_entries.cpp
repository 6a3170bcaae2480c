/*
 * Writes the desktop entries that put the program in the menu and start it at login. Both are
 * built from one DesktopEntry, and ensureEntry leaves a file alone when it already holds the Exec
 * line for this executable.
 */
#include "agent/internal/install/login_entries.h"

#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/install/desktop_entry.h"

namespace install {

namespace {

constexpr std::string_view kComment = "Moves large files between this computer and your Quorin site";

// Compares whole lines, so a longer command that merely contains the wanted one does not match.
// For "a\nb" the lines are [0,1) and [2,3); the missing last line end is clipped to the text's
// size.
bool hasLine(std::string_view text, std::string_view line) {
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start) == line) return true;
    start = end + 1;
  }
  return false;
}

base::Status ensureEntry(const std::string& path, const DesktopEntry& entry) {
  if (auto existing = base::readFile(path); existing && hasLine(*existing, desktopExecKeyLine(entry.command))) {
    return {};
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  if (auto made = base::makeDirectories(folder, 0755); !made) return made;
  return base::writeFileAtomic(path, desktopEntryText(entry), 0644);
}

}  // namespace

base::Status ensureLoginEntries(const std::string& bundle, const LinuxPlaces& places, Launcher launcher) {
  DesktopEntry entry{.name = std::string(kProductName),
                     .comment = std::string(kComment),
                     .command = {linuxBundleExecutable(bundle)},
                     .icon = bundle + "/" + std::string(kBundleIcon)};
  if (launcher == Launcher::Write) {
    if (auto written = ensureEntry(places.launcherEntry(), entry); !written) return written;
  }
  // Set after the launcher entry was written, so the flag reaches the autostart file alone.
  entry.autostart = true;
  return ensureEntry(places.autostartEntry(), entry);
}

}  // namespace install
