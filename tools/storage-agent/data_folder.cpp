/*
 * Maps portal paths to names that may be used under the data folder and gives the agent's file
 * calls errors that name the operation and the path.
 */
#include "tools/storage-agent/data_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/base/files.h"
#include "agent/internal/base/owned_fd.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/transfer/path.h"

namespace storageagent {

base::Result<std::string> storedPath(std::string_view portalPath) {
  auto normalized = transfer::normalizeRelativePath(portalPath);
  if (!normalized) return normalized;
  // Without a slash, find gives npos and the whole path is the first element. Comparing a whole
  // element lets a name that merely begins like the state folder's pass.
  const std::string_view first = std::string_view(*normalized).substr(0, normalized->find('/'));
  if (first == kStateFolderName) {
    return base::fail("path " + base::quote(*normalized) + " is not allowed: it is the storage agent's own folder");
  }
  return normalized;
}

base::Error fileError(std::string_view op, const std::string& path, int errnum) {
  return base::wrap(std::string(op) + " " + path, base::Error::fromErrno(errnum));
}

base::Status readAt(int fd, const std::string& path, std::span<std::byte> data, std::int64_t offset) {
  auto read = base::readAtMost(fd, data, offset);
  if (!read) return base::fail(base::wrap("read " + path, std::move(read.error())));
  // A short read becomes an error, so on success data is filled completely.
  if (*read < data.size()) return base::fail("read " + path + ": file ended early");
  return {};
}

void syncFolder(const std::string& path) {
  // Best effort: a folder that cannot be opened or synced is not reported to the caller.
  const base::OwnedFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

}  // namespace storageagent
