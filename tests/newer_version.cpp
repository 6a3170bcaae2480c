// The application's version for tamlo-connect-newer: later than any real build's.
#include "agent/cmd/tamlo-connect/version.h"

namespace tamlo {
const char* const kVersion = "99991231235959-e2etest";
}  // namespace tamlo
