/*
 * Turns the names an agent sends into paths on this machine. A single file takes the first free
 * name in its folder; a batch member is reduced by `batchMemberPath` to a relative path, which
 * `placeInBatchFolder` then puts below the folder that `createBatchTopFolder` made. Member paths
 * are checked as text before the disk is touched. No state is kept here: collisions are settled by
 * the disk and by the caller's claim.
 */
#include "agent/internal/connectbridge/download_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/base/files.h"
#include "agent/internal/base/owned_fd.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/download_writer.h"
#include "agent/internal/connectbridge/retry_basics.h"

namespace connectbridge {

namespace {

constexpr int kMaxNameCandidates = 10'000;
constexpr mode_t kFolderMode = 0755;

std::string_view trimSlashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return cleanPath(name);
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder).append("/").append(name);
  return cleanPath(joined);
}

// The last element, as a file manager would name it: "" gives ".", only slashes give "/".
std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool namesNoFile(std::string_view element) {
  return element.empty() || element == "." || element == "/" || element == "..";
}

// System calls end a path at the first NUL, so a name holding one would be checked as one string
// and used as a shorter one.
bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A relative path that, once cleaned, stays below the folder it is joined to.
bool staysBelow(std::string_view relative) {
  if (relative.starts_with('/')) return false;
  const std::string clean = cleanPath(relative);
  // After cleaning, ".." can only stand in front: "a/../../b" becomes "../b" and is refused, while
  // a name such as "..x" passes.
  return clean != ".." && !clean.starts_with("../");
}

base::Error invalidNameError(std::string_view path) {
  return permanentError(base::Error(fmt::format("download path {} is not a valid file name", base::quote(path))));
}

base::Error leavesFolderError(std::string_view path) {
  return permanentError(base::Error(fmt::format("download path {} leaves the chosen folder", base::quote(path))));
}

base::Status createFolder(const std::string& folder) {
  if (auto made = base::makeDirectories(folder, kFolderMode); !made) {
    return base::fail(permanentError(base::wrap("could not create the destination folder", made.error())));
  }
  return {};
}

}  // namespace

std::string folderBaseName(std::string_view folderRoot) {
  const std::string_view root = trimSlashes(base::trimSpace(folderRoot));
  const auto slash = root.rfind('/');
  return std::string(slash == std::string_view::npos ? root : root.substr(slash + 1));
}

std::string stripFolderRootPrefix(std::string_view path, std::string_view folderRoot) {
  const std::string_view root = trimSlashes(base::trimSpace(folderRoot));
  const auto slash = root.rfind('/');
  if (root.empty() || slash == std::string_view::npos) return std::string(path);
  // The prefix ends in "/", so root "A/Photos" compares with "A/": "A/Other/x" loses it as well,
  // and "AB/x" stays as it is.
  const std::string_view prefix = root.substr(0, slash + 1);
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return std::string(path);
}

base::Result<std::string> uniqueDestinationPath(std::string_view folder, std::string_view name,
                                                const NameClaim& claim) {
  if (hasNul(name)) return base::fail(invalidNameError(name));
  std::string_view fileName = lastElement(name);
  if (namesNoFile(fileName)) fileName = kFallbackDownloadName;
  // Only the last dot counts: "archive.tar.gz" splits into "archive.tar" and ".gz", giving
  // "archive.tar (1).gz"; without a dot the number goes at the end.
  const auto dot = fileName.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : fileName.substr(dot);
  const std::string_view stem = fileName.substr(0, fileName.size() - extension.size());

  for (int n = 0; n < kMaxNameCandidates; ++n) {
    const std::string candidate =
        joinPath(folder, n == 0 ? std::string(fileName) : fmt::format("{} ({}){}", stem, n, extension));
    // lstat: a dangling symbolic link is taken too, so the download never lands where one points.
    // A partial file there belongs to another download, or to one that a crash ended.
    bool taken = false;
    for (const std::string& path : {candidate, candidate + std::string(kPartialFileSuffix)}) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) == 0) {
        taken = true;
        break;
      }
      // Only ENOENT proves a name free. Anything else, such as a folder that is really a file,
      // ends the search, since the name's state is unknown.
      if (const int err = errno; err != ENOENT) {
        base::Error cause = base::wrap("lstat " + path, base::Error::fromErrno(err));
        return base::fail(permanentError(base::wrap("checking the destination path failed", std::move(cause))));
      }
    }
    // The claim comes last and only for a name free on disk, because granting it reserves the
    // path; a refused claim moves on to the next number.
    if (!taken && (!claim || claim(candidate))) return candidate;
  }
  return base::fail(permanentError(base::Error("could not find a free file name")));
}

base::Result<DownloadPlacement> placeSingleDownload(std::string_view folder, std::string_view name,
                                                    const NameClaim& claim) {
  if (auto made = createFolder(std::string(folder)); !made) return base::fail(std::move(made.error()));
  auto destination = uniqueDestinationPath(folder, name, claim);
  if (!destination) return base::fail(std::move(destination.error()));
  return DownloadPlacement{.destination = *destination, .revealPath = *destination};
}

base::Result<std::string> batchMemberPath(std::string_view manifestPath, std::string_view folderRoot,
                                          std::string_view name) {
  std::string_view given = base::trimSpace(manifestPath);
  if (given.empty()) given = name;
  if (hasNul(given)) return base::fail(invalidNameError(given));
  const std::string relative = stripFolderRootPrefix(given, folderRoot);
  // Tested on the stripped path, since stripping can change the answer: with root "A/Photos",
  // "A/../x" cleans to "x" as a whole, but what is left of it, "../x", is refused.
  if (!staysBelow(relative)) return base::fail(leavesFolderError(given));
  std::string member = cleanPath(relative);
  // Paths of the root keep what lies below its top folder; any other path is placed whole inside
  // the top folder, never beside it.
  const std::string top = folderBaseName(folderRoot);
  // With top "Photos", "Photos/a/b.jpg" loses 7 characters and gives "a/b.jpg". An empty top
  // matches nothing, because a member never starts with "/" here.
  if (member.starts_with(top + "/")) member.erase(0, top.size() + 1);
  if (member == "." || member == top) member = std::string(kFallbackDownloadName);
  return member;
}

base::Result<std::string> createBatchTopFolder(std::string_view folder, std::string_view top) {
  if (auto made = createFolder(std::string(folder)); !made) return base::fail(std::move(made.error()));
  const std::string name = staysBelow(top) && !namesNoFile(top) && top.find('/') == std::string_view::npos
                               ? std::string(top)
                               : std::string(kFallbackDownloadName);
  // mkdir tests and takes the name in one step, so two batches racing for "Photos" cannot end up
  // with the same folder.
  for (int n = 0; n < kMaxNameCandidates; ++n) {
    const std::string candidate = joinPath(folder, n == 0 ? name : fmt::format("{} ({})", name, n));
    // mkdir never follows a link at its last element: an existing file, folder or link is skipped.
    if (::mkdir(candidate.c_str(), kFolderMode) == 0) return candidate;
    if (const int err = errno; err != EEXIST) {
      base::Error cause = base::wrap("mkdir " + candidate, base::Error::fromErrno(err));
      return base::fail(permanentError(base::wrap("could not create the destination folder", std::move(cause))));
    }
  }
  return base::fail(permanentError(base::Error("could not find a free folder name")));
}

base::Result<DownloadPlacement> placeInBatchFolder(std::string_view topFolder, std::string_view member) {
  const std::string destination = joinPath(topFolder, member);
  // The member's folders are made one by one from the top folder down, and none may be a link.
  const auto folderError = [](const std::string& path, int err) {
    base::Error cause = base::wrap(path, base::Error::fromErrno(err));
    return base::fail(permanentError(base::wrap("could not create the destination folder", std::move(cause))));
  };
  // O_NOFOLLOW guards only the last element of a path, so each level is opened by itself, relative
  // to the descriptor of the one above.
  base::OwnedFd current(::open(std::string(topFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.valid()) return folderError(std::string(topFolder), errno);
  std::string walked(topFolder);
  std::string_view rest = member;
  // "a/b/c.jpg" creates "a" and "a/b"; the last element has no slash after it and is left for the
  // writer.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    const std::string element(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    walked += "/" + element;
    // EEXIST is no failure: another member may have made the folder. Whether it is a real folder
    // and not a link or a file shows when it is opened next.
    if (::mkdirat(current.get(), element.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return folderError(walked, errno);
    }
    base::OwnedFd next(::openat(current.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return folderError(walked, errno);
    current = std::move(next);
  }
  // Replacing is allowed because the top folder was made new for this batch, and a restarted
  // member has to land on its earlier file.
  return DownloadPlacement{.destination = destination, .revealPath = std::string(topFolder), .replaces = true};
}

}  // namespace connectbridge
