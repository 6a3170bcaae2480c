#pragma once

#include <string>

#include "agent/internal/base/error.h"

namespace install {

// Puts the staged bundle at `target` so that a whole bundle is there at every moment, and no old
// one is lost: where the file system can, the two are exchanged in one step; elsewhere the old
// one moves aside to "<target>.previous" first and is put back when the staged one cannot move
// into place. The old bundle is removed once the new one is in place. A missing target is simply
// filled. A ".previous" left by a swap that was cut short is put back first when the target is
// missing, and otherwise removed.
base::Status swapIntoPlace(const std::string& staged, const std::string& target);

}  // namespace install
