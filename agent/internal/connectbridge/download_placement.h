#pragma once

// Where a downloaded file goes on disk: a free name in a folder, or the place of one member of a
// folder download under the folder chosen for its batch. Every failure here is final (a permanent
// error): asking again would meet the same names and the same folders.

#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

#include "agent/internal/transfer/path.h"

namespace connectbridge {

// The name used when the download's path names no file ("", ".", "/", "..").
inline constexpr std::string_view kFallbackDownloadName = "tamlo-download";

// Where the file is written and what the file manager shows for it. `replaces`: a file already at
// the destination is replaced once the download is whole (a Save As answer, a member of a folder
// download); otherwise a file that appears there meanwhile is never replaced.
struct DownloadPlacement {
  std::string destination;
  std::string revealPath;
  bool replaces = false;
};

// Claims a free path for one download; false when another download holds it already. Empty:
// every path is free to take.
using NameClaim = std::function<bool(const std::string& path)>;

using transfer::cleanPath;

// The top folder of a folder download: the root trimmed of white space and of "/" at both ends,
// then its last element ("Projects/2024/Photos" gives "Photos").
std::string folderBaseName(std::string_view folderRoot);

// The path without the folder root's parent folders, so that the root's own folder stays:
// root "Projects/2024/Photos", path "Projects/2024/Photos/a/b.jpg" gives "Photos/a/b.jpg". A root
// without "/" or a path outside the root leaves the path unchanged.
std::string stripFolderRootPrefix(std::string_view path, std::string_view folderRoot);

// A path in `folder` where nothing exists yet, neither the file nor its partial file, and that
// `claim` grants: the last element of `name` (kFallbackDownloadName when it names no file), else
// "stem (n).ext" for n = 1 ... 9999. Failures: "checking the destination path failed: <cause>",
// "could not find a free file name", and a name with a NUL byte ("download path \"p\" is not a
// valid file name").
base::Result<std::string> uniqueDestinationPath(std::string_view folder, std::string_view name,
                                                const NameClaim& claim = {});

// A single file in `folder`: the folder is created (0755) when missing ("could not create the
// destination folder: <cause>"), then the file gets a free name there; it is also the reveal path.
base::Result<DownloadPlacement> placeSingleDownload(std::string_view folder, std::string_view name,
                                                    const NameClaim& claim = {});

// A folder download lands in a top folder of its own inside the chosen folder, named after the
// folder root's top folder, so that an agent's paths can neither replace the user's files nor
// reach through links or up out of it.
//
// The member's path inside that top folder: the manifest path (or `name` when that is blank),
// less the root's parent folders and its top folder; a path outside the root is kept whole.
// Failures, which touch nothing: a path that would leave the folder ("..", absolute: "download
// path \"p\" leaves the chosen folder") and a NUL byte ("... is not a valid file name").
base::Result<std::string> batchMemberPath(std::string_view manifestPath, std::string_view folderRoot,
                                          std::string_view name);
// Creates the chosen folder when missing and, inside it, a new top folder named `top`, or
// "top (1)", "top (2)", ... when that name is taken by anything (a file, a folder, a link); its path.
// "could not create the destination folder: <cause>", "could not find a free folder name".
base::Result<std::string> createBatchTopFolder(std::string_view folder, std::string_view top);
// The member's place inside the batch's top folder: its folders are created one by one from the
// top folder down, refusing any that is a symbolic link ("could not create the destination
// folder: <cause>"). The reveal path is the top folder.
base::Result<DownloadPlacement> placeInBatchFolder(std::string_view topFolder, std::string_view member);

}  // namespace connectbridge
