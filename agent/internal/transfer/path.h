#pragma once

// Rules that turn a path given by the portal into a clean path relative to the portal root. They
// work on text alone and never touch the file system.

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace transfer {

// Lexical cleaning: repeated slashes collapse, "." elements go, each ".." takes the element before
// it with it (a leading one stays in a relative path and goes at the root of an absolute one), a
// trailing slash goes; nothing left gives ".". Touches no file system.
std::string cleanPath(std::string_view path);

// Trims white space, turns backslashes into slashes and cleans the path lexically ("a\b//c/./d"
// gives "a/b/c/d"). Refuses an empty path or one with NUL ("assignment path is required"), an
// absolute path or one with a colon, such as a drive letter ("assignment path must be relative to
// the portal root"), and one that cleans to ".", ".." or leads above the root ("assignment path
// escapes the portal root").
base::Result<std::string> normalizeRelativePath(std::string_view path);

// Whether an already normalized path lies at or below `root` (a blank root allows everything).
// Compares whole path elements, byte for byte. Failures: "invalid authorized virtual root:
// <cause>", "path escapes the authorized virtual root".
base::Status checkWithinAllowedRoot(std::string_view root, std::string_view path);

// The normalized path of one file of a folder upload, which must lie within the folder root.
// Failures: "invalid folder root: <cause>", the path's own normalization error, then those of
// checkWithinAllowedRoot.
base::Result<std::string> FolderScopedPathWithin(std::string_view folderRoot, std::string_view path);

}  // namespace transfer
