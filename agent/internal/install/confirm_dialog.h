#pragma once

#include <functional>
#include <string>

#include "agent/internal/base/error.h"

namespace install {

// The native confirmation dialog: true exactly when the user pressed the confirm button.
using ConfirmDialog =
    std::function<base::Result<bool>(const std::string& title, const std::string& message,
                                     const std::string& confirmLabel, const std::string& cancelLabel)>;

}  // namespace install
