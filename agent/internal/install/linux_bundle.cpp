/*
 * Works out where the user's folders are and whether a program runs from a bundle.
 * currentLinuxBundle resolves this process's executable and passes it to linuxBundleOf, which
 * looks for the marker file beside it; packageManagerOf then reads a second file in such a folder.
 */
#include "agent/internal/install/linux_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/internal/base/files.h"
#include "agent/internal/base/strings.h"

namespace install {

namespace {

std::string xdgFolder(const char* variable, std::string_view fallbackUnderHome, const std::string& home) {
  const char* value = std::getenv(variable);
  // An unset, empty or relative value falls back to the folder under home.
  if (value != nullptr && value[0] == '/') return value;
  return home + "/" + std::string(fallbackUnderHome);
}

bool isFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts too.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

base::Result<LinuxPlaces> linuxPlaces() {
  const std::string home = base::homeDir();
  if (home.empty()) return base::fail("$HOME is not defined");
  return LinuxPlaces{.dataHome = xdgFolder("XDG_DATA_HOME", ".local/share", home),
                     .configHome = xdgFolder("XDG_CONFIG_HOME", ".config", home)};
}

std::string linuxBundleOf(std::string_view executable) {
  const auto slash = executable.rfind('/');
  // A name without a slash, or directly under the root, gives no bundle. "/opt/q/tamlo-connect"
  // gives "/opt/q" if the marker is there.
  if (slash == std::string_view::npos || slash == 0) return {};
  std::string folder(executable.substr(0, slash));
  if (!isFile(folder + "/" + std::string(kBundleMarker))) return {};
  return folder;
}

std::string currentLinuxBundle() {
  std::error_code failed;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return {};
  return linuxBundleOf(executable.string());
}

std::optional<std::string> packageManagerOf(std::string_view bundle) {
  auto text = base::readFile(std::string(bundle) + "/" + std::string(kPackageManagerFile));
  if (!text) return std::nullopt;
  const std::string name(base::trimSpace(*text));
  // A blank file counts as no package manager.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace install
