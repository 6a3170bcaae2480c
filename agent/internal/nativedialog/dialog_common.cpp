/*
 * Turns what a finished tool run left behind into results: standard error goes into a failure's
 * message, standard output becomes the chosen path.
 */
#include "agent/internal/nativedialog/dialog_common.h"

#include <fmt/format.h>

#include "agent/internal/base/strings.h"

namespace nativedialog {

// With nothing on standard error the message still ends in ": ".
base::Error dialogError(std::string_view what, const base::ProcessRun& run) {
  const base::Error& cause = *run.error;
  return base::Error(fmt::format("{}: {}: {}", what, cause.message(), base::trimSpace(run.err)),
                     cause);
}

Choice choiceFromOutput(std::string_view out) {
  std::string_view path = base::trimSpace(out);
  if (path.empty()) return Choice{};
  return Choice{std::string(path), true};
}

}  // namespace nativedialog
