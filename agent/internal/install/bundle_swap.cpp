#include "agent/internal/install/bundle_swap.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>

#include "agent/internal/base/files.h"

namespace install {

namespace {

base::Error renameError(const std::string& from, const std::string& to, int code) {
  return base::wrap("rename " + from + " " + to, base::Error::fromErrno(code));
}

bool exists(const std::string& path) {
  std::error_code failed;
  return std::filesystem::symlink_status(path, failed).type() != std::filesystem::file_type::not_found;
}

void removeAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

base::Status swapIntoPlace(const std::string& staged, const std::string& target) {
  if (!exists(staged)) return base::fail(renameError(staged, target, ENOENT));
  // Left by a swap that was cut short: the old bundle comes back if nothing took its place, else
  // the one at the target is kept.
  const std::string previous = target + ".previous";
  if (!exists(target) && exists(previous)) (void)::rename(previous.c_str(), target.c_str());
  removeAll(previous);
  if (!exists(target)) {
    if (::rename(staged.c_str(), target.c_str()) != 0) return base::fail(renameError(staged, target, errno));
    base::syncParentFolder(target);
    return {};
  }
#ifdef __linux__
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    base::syncParentFolder(target);
    removeAll(staged);  // the old bundle, now at the staged path
    return {};
  }
#endif
  // No exchange on this file system: aside, into place, and back on failure.
  if (::rename(target.c_str(), previous.c_str()) != 0) return base::fail(renameError(target, previous, errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int code = errno;
    (void)::rename(previous.c_str(), target.c_str());
    return base::fail(renameError(staged, target, code));
  }
  base::syncParentFolder(target);
  removeAll(previous);
  return {};
}

}  // namespace install
