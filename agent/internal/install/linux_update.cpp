/*
 * Installs a downloaded bundle over the running one and arranges the restart. The archive is
 * unpacked into a folder beside the bundle, checked, and swapped in while this process still runs.
 * A detached shell script then waits for this process to end before it starts the new copy, so
 * quit is called last, once that script is running.
 */
#include "agent/internal/install/linux_update.h"

#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/base/process.h"
#include "agent/internal/install/bundle_archive.h"
#include "agent/internal/install/bundle_swap.h"
#include "agent/internal/install/linux_bundle.h"

namespace install {

// Signal 0 delivers nothing and just tells whether the process exists. The exec puts the new copy
// in the shell's place, so no shell stays behind, and its streams no longer depend on the old
// process.
const char* const kRestartScript =
    "while kill -0 \"$1\" 2>/dev/null; do sleep 0.5; done\n"
    "exec \"$2\" >/dev/null 2>&1 </dev/null\n";

namespace {

base::Status startInOwnGroup(const std::string& program, const std::vector<std::string>& arguments) {
  auto started = base::startProcess(program, arguments, {.newProcessGroup = true});
  if (!started) return base::fail(started.error());
  return {};
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

}  // namespace

base::Result<InstallerOutcome> installBundleUpdate(const std::string& archive, const LinuxUpdate& update) {
  if (update.bundle.empty()) return base::fail("Quorin Rededez is not running from its bundle folder");
  const std::string staged = update.bundle + ".update";
  std::error_code ignored;
  std::filesystem::remove_all(staged, ignored);
  const base::Status unpacked = unpackBundleArchive(archive, staged);
  // The download has served its purpose either way; a new check downloads it again.
  std::filesystem::remove(archive, ignored);
  if (!unpacked) {
    return base::failWrap("unpack the update", unpacked.error());
  }
  // Checked before the swap, while the running bundle is still untouched: a missing bundle marker
  // or a program its owner may not execute rejects the update.
  if (linuxBundleOf(linuxBundleExecutable(staged)).empty() || !isExecutableFile(linuxBundleExecutable(staged))) {
    std::filesystem::remove_all(staged, ignored);
    return base::fail("the update does not hold a Quorin Rededez bundle");
  }
  const auto swapped = update.swap ? update.swap(staged, update.bundle) : swapIntoPlace(staged, update.bundle);
  if (!swapped) {
    std::filesystem::remove_all(staged, ignored);
    return base::failWrap("install the update into " + update.bundle, swapped.error());
  }
  // With "sh -c", the first argument after the script becomes $0, so the pid arrives as $1 and the
  // executable as $2.
  const std::vector<std::string> arguments = {"-c", kRestartScript, "quorin-connect-update", std::to_string(update.pid),
                                              linuxBundleExecutable(update.bundle)};
  const base::Status started =
      update.startDetached ? update.startDetached(update.shell, arguments) : startInOwnGroup(update.shell, arguments);
  // The new files are already in place here, but without a script to start them quit is not called
  // and the old process keeps running.
  if (!started) {
    return base::failWrap("the update is installed, but Quorin Rededez could not restart itself; start it again",
                          started.error());
  }
  update.quit();
  return InstallerOutcome{std::string(kLinuxUpdateStatus), std::string(kLinuxUpdateMessage)};
}

}  // namespace install
