/*
 * Normalises path text, then splits or joins it. The other functions all go through cleanPath, so
 * trailing slashes are gone before a split, except for the root itself.
 */
#include "agent/internal/install/paths.h"

#include <filesystem>

namespace install {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Normalising keeps one trailing slash, "/a/b/" stays as it is, so the loop strips it but spares
  // a lone "/".
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string parentFolder(std::string_view path) {
  const std::string clean = cleanPath(path);
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string lastElement(std::string_view path) {
  const std::string clean = cleanPath(path);
  if (clean == "/") return clean;
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

}  // namespace install
