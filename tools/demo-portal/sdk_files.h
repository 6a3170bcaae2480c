#pragma once

#include <span>
#include <string_view>

namespace demoportal {

struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

// The modules of the tamlo-connect library (sdk/js/*.js), compiled in; the portal serves them
// under /sdk/ for its page. The file generated from them at build time defines it.
extern const std::span<const EmbeddedFile> kSdkFiles;

}  // namespace demoportal
