#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace install {

// Largest installer accepted: 512 MiB.
inline constexpr std::uint64_t kMaxUpdateDownloadBytes = 536870912;

// Downloads the installer at `address` (one GET, following redirects) into a new file of the
// system's temporary folder ($TMPDIR, else /tmp) named "quorin-connect-update-", random characters
// and the address's extension, checks its SHA-256 against `digest` (hexadecimal in either case,
// white space around it ignored), makes it executable by its owner alone (0700) and returns its
// path. On any failure no file is left behind. Errors: the request's own, "unexpected status N
// downloading ADDRESS", "update download exceeds the N byte limit" for a body over maxBytes, "write
// update download: ..." for a body that could not be read or written whole, "close update download:
// ...", "downloaded installer checksum X does not match the manifest's Y" and "mark update
// installer executable: ...".
base::Result<std::string> downloadAndVerify(const base::Context& context, const std::string& address,
                                            std::string_view digest, std::uint64_t maxBytes = kMaxUpdateDownloadBytes);

}  // namespace install
