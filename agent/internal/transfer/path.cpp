/*
 * Turns path text into a checked relative form by string work alone. normalizeRelativePath refuses
 * bad shapes, hands the rest to cleanPath and tests the result for escapes; FolderScopedPathWithin
 * normalizes root and path in turn and then compares them. checkWithinAllowedRoot normalizes only
 * its root, so callers must pass it a path that is already normalized.
 */
#include "agent/internal/transfer/path.h"

#include <vector>

#include "agent/internal/base/strings.h"

namespace transfer {

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    // After the last element slash is npos, and npos + 1 wraps to 0: substr would give the whole
    // path back and the loop would not end.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (!elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);  // above the root of an absolute path there is nothing to leave
    }
  }
  std::string clean = rooted ? "/" : "";
  for (const std::string_view element : elements) {
    if (!clean.empty() && clean.back() != '/') clean.push_back('/');
    clean.append(element);
  }
  return clean.empty() ? "." : clean;
}

base::Result<std::string> normalizeRelativePath(std::string_view path) {
  const std::string_view trimmed = base::trimSpace(path);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return base::fail("assignment path is required");
  }
  std::string slashed(trimmed);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // Runs after the backslash swap, so "\\server\share" counts as absolute too.
  if (slashed.starts_with('/') || slashed.find(':') != std::string::npos) {
    return base::fail("assignment path must be relative to the portal root");
  }
  std::string clean = cleanPath(slashed);
  // cleanPath leaves unmatched ".." elements only at the front, so the start of the text shows
  // every escape; "..a/b" passes because the prefix includes the slash.
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return base::fail("assignment path escapes the portal root");
  }
  return clean;
}

base::Status checkWithinAllowedRoot(std::string_view root, std::string_view path) {
  if (base::isBlank(root)) return {};
  auto normalizedRoot = normalizeRelativePath(root);
  if (!normalizedRoot) return base::failWrap("invalid authorized virtual root", std::move(normalizedRoot.error()));
  const std::string_view allowed = *normalizedRoot;
  // With root "Photos", "Photos2/x" shares the prefix but has '2' at index 6 where a slash must
  // stand.
  if (path == allowed || (path.starts_with(allowed) && path.size() > allowed.size() && path[allowed.size()] == '/')) {
    return {};
  }
  return base::fail("path escapes the authorized virtual root");
}

base::Result<std::string> FolderScopedPathWithin(std::string_view folderRoot, std::string_view path) {
  auto root = normalizeRelativePath(folderRoot);
  if (!root) return base::failWrap("invalid folder root", std::move(root.error()));
  auto normalized = normalizeRelativePath(path);
  if (!normalized) return normalized;
  if (base::Status within = checkWithinAllowedRoot(*root, *normalized); !within) {
    return base::fail(std::move(within.error()));
  }
  return normalized;
}

}  // namespace transfer
