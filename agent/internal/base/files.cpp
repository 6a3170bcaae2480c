/*
 * Finds the user's configuration folders and reads and writes files through POSIX calls, with
 * failures returned as values. homeDir feeds userConfigDir, which in turn feeds appConfigDir.
 * writeFileAtomic creates the file but not its folder, so makeDirectories has to run first where
 * the folder may be missing. Reads and writes loop, because one system call may move fewer bytes
 * than asked or be interrupted by a signal.
 */
#include "agent/internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/internal/base/owned_fd.h"

namespace base {

namespace {

// "op path: reason", the way system call failures name their file.
Error pathError(std::string_view op, const std::string& path, int errnum) {
  return wrap(std::string(op) + " " + path, Error::fromErrno(errnum));
}

// Works on the text alone: "/a/b/c" gives "/a/b", "/etc" gives "/", and a bare "settings.json"
// gives ".", the current folder.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

Result<std::string> userConfigDir() {
#ifdef __APPLE__
  const std::string home = homeDir();
  if (home.empty()) return fail("$HOME is not defined");
  return home + "/Library/Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is passed over as if unset, so the result does not depend on the current
  // folder.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const std::string home = homeDir();
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
#endif
}

Result<std::string> appConfigDir() {
  auto dir = userConfigDir();
  if (!dir) return failWrap("resolve user config directory", dir.error());
  return *dir + "/TamloConnect";
}

// Works from the deepest folder upwards: an existing folder ends the recursion at once, otherwise
// the parent is made first and then the folder itself. Folders that already exist keep their
// permissions.
Status makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(pathError("mkdir", path, ENOENT));
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = parentOf(path);
  // "/" and "." are their own parents, so this stops the recursion there.
  if (parent != path) {
    if (auto made = makeDirectories(parent, mode); !made) return made;
  }
  // EEXIST counts as success, since another process may have made the folder after the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", path, errno));
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view tempSuffix) {
  const std::string temp = path + std::string(tempSuffix);
  // O_TRUNC empties a temporary file left over from an earlier run that was cut off.
  OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(pathError("open", temp, errno));
  // Callers build the error before this runs, so errno is read before the cleanup calls can change
  // it.
  const auto abandon = [&](Error error) {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  ::fchmod(fd.get(), mode);  // the umask must not widen or narrow what was asked for
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(pathError("write", temp, errno));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon(pathError("sync", temp, errno));
  // Closed here rather than by the owner, since close may be the one to report a failed write.
  if (::close(fd.release()) != 0) return abandon(pathError("close", temp, errno));
  // The temporary name only extends path, so both lie in the same folder and the rename can
  // replace the old file in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return abandon(wrap("rename " + temp + " " + path, Error::fromErrno(errno)));
  }
  syncParentFolder(path);
  return {};
}

void syncParentFolder(const std::string& path) {
  const OwnedFd dir(::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

Result<std::string> readFile(const std::string& path) {
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path, errno));
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// A count below buffer.size() means the file ended. With a buffer of 10 at offset 100, a first
// read of 4 bytes is followed by one for 6 bytes at offset 104.
Result<std::size_t> readAtMost(int fd, std::span<std::byte> buffer, std::int64_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(filled)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

}  // namespace base
