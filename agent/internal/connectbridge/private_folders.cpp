#include "agent/internal/connectbridge/private_folders.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "agent/internal/base/strings.h"
#include "agent/internal/transfer/path.h"

namespace connectbridge {

namespace {

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty()) elements.push_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return elements;
}

// The path with every symbolic link of its existing part followed; the part that does not exist
// yet is appended as written. Both parts are clean absolute paths.
std::string resolveExisting(const std::string& cleanAbsolute) {
  std::string existing = cleanAbsolute;
  std::string rest;
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved) != nullptr) {
      return transfer::cleanPath(std::string(resolved) + "/" + rest);
    }
    const auto slash = existing.rfind('/');
    if (existing == "/" || slash == std::string::npos) return cleanAbsolute;
    const std::string last = existing.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

// The part of `path` below `folder`, or nothing when it does not lie below (or is) the folder.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.substr(1);
  if (path == folder) return std::string_view();
  if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') {
    return path.substr(folder.size() + 1);
  }
  return std::nullopt;
}

struct Home {
  std::string written;
  std::string resolved;
};

Home homeOf(std::string_view home) {
  const std::string written = transfer::cleanPath(home);
  return {written, resolveExisting(written)};
}

std::optional<std::string> refusalFor(const std::string& path, const Home& home, std::string_view given) {
  if (path == home.written || path == home.resolved) {
    return "download directory " + base::quote(given) + " is the home folder; a page may not choose it";
  }
  // Inside the home folder only the elements below it count: the home itself may lie anywhere.
  std::string_view judged = path;
  std::string hidden;
  if (auto inside = below(path, home.resolved)) {
    judged = *inside;
    hidden = home.resolved;
  } else if (auto insideWritten = below(path, home.written)) {
    judged = *insideWritten;
    hidden = home.written;
  }
  for (std::string_view element : elementsOf(judged)) {
    hidden += "/";
    hidden += element;
    if (element.starts_with('.')) {
      return "download directory " + base::quote(given) + " lies inside the hidden folder " + base::quote(hidden) +
             "; a page may not choose it";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pageDownloadFolderRefusal(std::string_view folder, std::string_view home) {
  const std::string trimmed(base::trimSpace(folder));
  // Relative paths and NUL bytes are refused by the preferences' own rules.
  if (!trimmed.starts_with('/') || trimmed.find('\0') != std::string::npos) return std::nullopt;
  const std::string written = transfer::cleanPath(trimmed);
  const Home homes = homeOf(home);
  if (auto refused = refusalFor(written, homes, trimmed)) return refused;
  return refusalFor(resolveExisting(written), homes, trimmed);
}

bool createsHiddenEntryInHome(std::string_view folder, std::string_view destination, std::string_view home) {
  const Home homes = homeOf(home);
  const std::string chosen = resolveExisting(transfer::cleanPath(folder));
  if (chosen != homes.resolved) return false;
  // The destination as it will be created in that folder: its own last elements are not followed.
  const std::string cleanFolder = transfer::cleanPath(folder);
  const std::string cleanDestination = transfer::cleanPath(destination);
  auto inside = below(cleanDestination, cleanFolder);
  if (!inside) inside = below(cleanDestination, chosen);
  if (!inside || inside->empty()) return false;
  return inside->starts_with('.');
}

}  // namespace connectbridge
