#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace install {

// One published build of the program for one platform.
struct updateArtifact {
  std::string version;  // the build version, "YYYYMMDDhhmmss-abcdef0"
  std::string url;      // absolute, or relative to the manifest's address
  std::string sha256;   // of the file, 64 hexadecimal digits in either case

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("version", &updateArtifact::version), field("url", &updateArtifact::url),
                      field("sha256", &updateArtifact::sha256)};
  }
};

// The update manifest: the newest build for each platform, each entry optional.
struct updateManifest {
  std::optional<updateArtifact> macos;
  std::optional<updateArtifact> windows;
  std::optional<updateArtifact> linuxArtifact;  // not `linux`: GNU dialects of C++ define it as a macro

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("macos", &updateManifest::macos), field("windows", &updateManifest::windows),
                      field("linux", &updateManifest::linuxArtifact)};
  }
};

// Largest part of a manifest's body that is read; a manifest is a few hundred bytes.
inline constexpr std::size_t kMaxUpdateManifestBytes = 1 << 20;

// One GET of the manifest at `address`, following redirects. Errors: the request's own, "unexpected
// status N fetching ADDRESS" for an answer other than 200, "decode update manifest: ..." when the
// first JSON value of the body's first kMaxUpdateManifestBytes bytes is not a manifest (what follows
// that value is not looked at), and "update manifest has no platform entries at all".
base::Result<updateManifest> fetchUpdateManifest(const base::Context& context, const std::string& address);

}  // namespace install
