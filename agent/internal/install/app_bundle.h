#pragma once
// Which app bundle the running program lies in, and whether that bundle is a copy that macOS runs
// from a disk image or a translocated, read-only place.

#include <string>
#include <string_view>

#include "agent/internal/install/mac_tools.h"

namespace install {

// The bundle of the executable: the folder three levels above it, when that folder's name ends in
// ".app" and the executable's own folder is "MacOS" (bundle/Contents/MacOS/tamlo-connect). A
// relative executable path is taken against startFolder after a leading "./" is dropped, and
// symbolic links are followed where they can be. Empty when the executable is not in a bundle.
std::string appBundleOf(std::string_view executable, std::string_view startFolder);

// The bundle of the running program (tools.executable), or empty when it does not run from one.
std::string currentAppBundle(const MacTools& tools = {});

// True for a bundle on a mounted disk image (under "/Volumes/") or a translocated copy (with
// "/AppTranslocation/" in its path).
bool runsFromDiskImage(std::string_view bundle);

// bundle/Contents/MacOS/tamlo-connect
std::string bundleExecutable(std::string_view bundle);

}  // namespace install
