#pragma once

// Unpacking a downloaded bundle tarball (.tar.gz) into a staging folder, safely: the archive holds
// one top folder, whose contents become the staging folder's; nothing may land outside it.

#include <cstdint>
#include <string>

#include "agent/internal/base/error.h"

namespace install {

// Bytes an archive may unpack to at most: a small archive must not fill the disk.
inline constexpr std::uint64_t kUnpackedBundleLimit = 4ull << 30;

// Unpacks into `destination`, which must not exist yet and is made with 0755. Refuses, leaving no
// destination behind: members outside the one top folder, absolute paths or ".." elements,
// symbolic links whose target leaves the bundle, members reached through a symbolic link, hard
// links, devices, fifos and sockets, and more than `limit` bytes in all. Files keep their owner's
// execute bit; nothing gets more than 0755.
base::Status unpackBundleArchive(const std::string& archive, const std::string& destination,
                                 std::uint64_t limit = kUnpackedBundleLimit);

}  // namespace install
