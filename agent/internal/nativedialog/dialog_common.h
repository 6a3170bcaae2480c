#pragma once

// What the backends share: the texts of their error messages and the reading of a chooser's
// answer, so that callers see the same results on every platform.

#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/nativedialog/dialog.h"
#include "agent/internal/base/process.h"

namespace nativedialog {

inline constexpr std::string_view kSaveDialog = "show save dialog";
inline constexpr std::string_view kOpenFileDialog = "show open-file dialog";
inline constexpr std::string_view kFolderDialog = "show folder dialog";
inline constexpr std::string_view kConfirmationDialog = "show confirmation dialog";

// "<what>: <run error>: <standard error, trimmed>", the run error kept as the cause. run.error
// must be set.
base::Error dialogError(std::string_view what, const base::ProcessRun& run);

// A chooser's standard output: the path it printed, trimmed; not chosen when that is empty.
Choice choiceFromOutput(std::string_view out);

}  // namespace nativedialog
