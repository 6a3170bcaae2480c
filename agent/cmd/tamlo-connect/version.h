#pragma once

namespace tamlo {
// The build's version: the commit time as 14 UTC digits, a hyphen and the 7-character revision.
extern const char* const kVersion;
}  // namespace tamlo
