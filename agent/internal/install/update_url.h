#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace install {

// The address of the update manifest. A base address (a build setting) that is not blank wins:
// itself without trailing "/", followed by "/tamlo-connect-version.json". Otherwise the site's
// "/downloads/tamlo-connect-version.json", whatever path the site has. Neither gives "no Quorin site
// paired yet".
base::Result<std::string> updateManifestURL(std::string_view updateBase, std::string_view site);

// `reference` resolved against `base` (without its trailing "/") by the rules of RFC 3986: a bare
// name is taken relative to the base's folder, an absolute path replaces the base's path, a full
// address stands alone. Errors: "parse web origin: ..." for the base, "parse update artifact path:
// ..." for the reference.
base::Result<std::string> resolveUpdateURL(std::string_view base, std::string_view reference);

// The extension of the last segment of the address's path, from its last "." (".dmg"), or "" when
// that segment has none or the address does not parse. Never holds a "/".
std::string updateURLExtension(std::string_view address);

}  // namespace install
