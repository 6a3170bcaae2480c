#pragma once

// Start at login on Linux: the XDG autostart entry, and the launcher entry through which the
// desktop's menu finds the program. Each is written only when it does not already run this
// bundle's executable, so a user's own edits of an entry for this copy stay.

#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/install/linux_bundle.h"

namespace install {

enum class Launcher { Write, Skip };

// Points the autostart entry, and unless skipped the launcher entry, at the bundle's executable.
// Missing folders are made with 0755, the files written whole with 0644.
base::Status ensureLoginEntries(const std::string& bundle, const LinuxPlaces& places, Launcher launcher);

}  // namespace install
