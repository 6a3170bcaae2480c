/*
 * Finds the app bundle around an executable from its path. The path is made absolute, its links
 * are resolved and it is cleaned; the bundle is then read off the folder names. An empty string
 * means no bundle.
 */
#include "agent/internal/install/app_bundle.h"

#include <climits>
#include <cstdlib>

#include "agent/internal/install/paths.h"

namespace install {

namespace {

// Empty when a relative path has no folder to be taken against.
std::string absoluteExecutable(std::string_view executable, std::string_view startFolder) {
  if (executable.starts_with('/')) return std::string(executable);
  if (startFolder.empty()) return "";
  if (executable.size() > 2 && executable.starts_with("./")) executable.remove_prefix(2);
  return std::string(startFolder) + "/" + std::string(executable);
}

std::string followLinks(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath fails when the path does not exist; the path as written is then judged by its names.
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

std::string appBundleOf(std::string_view executable, std::string_view startFolder) {
  const std::string absolute = absoluteExecutable(executable, startFolder);
  if (absolute.empty()) return "";
  const std::string path = cleanPath(followLinks(absolute));
  const std::string macOS = parentFolder(path);
  // For /A/Q.app/Contents/MacOS/x, macOS is /A/Q.app/Contents/MacOS, and two more steps up give
  // /A/Q.app.
  const std::string bundle = parentFolder(parentFolder(macOS));
  if (lastElement(macOS) != "MacOS" || !bundle.ends_with(".app")) return "";
  return bundle;
}

std::string currentAppBundle(const MacTools& tools) { return appBundleOf(tools.executable, tools.startFolder); }

bool runsFromDiskImage(std::string_view bundle) {
  return bundle.starts_with("/Volumes/") || bundle.find("/AppTranslocation/") != std::string_view::npos;
}

std::string bundleExecutable(std::string_view bundle) { return joinPath(bundle, "Contents/MacOS/tamlo-connect"); }

}  // namespace install
