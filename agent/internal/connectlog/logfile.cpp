#include "agent/internal/connectlog/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "agent/internal/base/files.h"

namespace connectlog {

namespace {

constexpr std::string_view kLiveName = "tamlo-connect.log";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
// Appending even after truncation keeps records whole when a second copy of the application
// writes to the same file.
constexpr int kTruncateFlags = kAppendFlags | O_TRUNC;

// "op path: reason", the way system call failures name their file.
base::Error pathError(std::string_view op, const std::string& path, int errnum) {
  return base::wrap(fmt::format("{} {}", op, path), base::Error::fromErrno(errnum));
}

// The pieces of a path that segment names are made from.
struct PathParts {
  std::string_view folder;  // up to and including the last slash; empty when there is none
  std::string_view name;    // the last element
  std::string_view stem;    // name without its extension
  std::string_view ext;     // from the last dot of name, or empty
};

PathParts splitPath(std::string_view path) {
  PathParts parts;
  const auto slash = path.rfind('/');
  parts.folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  parts.name = path.substr(parts.folder.size());
  const auto dot = parts.name.rfind('.');
  parts.stem = dot == std::string_view::npos ? parts.name : parts.name.substr(0, dot);
  parts.ext = parts.name.substr(parts.stem.size());
  return parts;
}

// The folder to create or list: "." for a bare name, no trailing slash except for the root.
std::string folderOf(const PathParts& parts) {
  if (parts.folder.empty()) return ".";
  if (parts.folder.size() == 1) return "/";
  return std::string(parts.folder.substr(0, parts.folder.size() - 1));
}

std::string_view extensionOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// "<folder><stem>-YYYYMMDDTHHMMSS.mmm-NNNNNN<ext>" with the time in UTC.
std::string segmentName(const std::string& livePath, base::Time now, std::int64_t sequence) {
  using namespace std::chrono;
  const PathParts parts = splitPath(livePath);
  const auto millis = floor<milliseconds>(now);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss clock{millis - day};
  return fmt::format("{}{}-{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}-{:06}{}", parts.folder, parts.stem,
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count(),
                     sequence % 1'000'000, parts.ext);
}

base::Time systemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

base::Result<std::string> resolvePath(const std::optional<std::string>& path) {
  if (path) return *path;
  return FilePath();
}

base::Result<File> openFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags, kFileMode);
  if (fd < 0) return base::fail(pathError("open", path, errno));
  return File(fd);
}

// Unlinks one segment; an already missing one counts as removed.
base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::failWrap("remove old log file", pathError("remove", path, errno));
  }
  return {};
}

// Deletes every segment, trying all of them; the first failure is returned.
base::Status removeSegments(const std::string& livePath) {
  auto segments = rotatedFiles(livePath);
  if (!segments) return base::fail(segments.error());
  base::Status first;
  for (const rotatedFile& segment : *segments) {
    if (auto removed = removeFile(segment.path); !removed && first) first = removed;
  }
  return first;
}

}  // namespace

// ---- File ----

base::Status File::close() {
  if (!fd_.valid()) return base::fail(base::Error::fromErrno(EINVAL));
  const int fd = fd_.release();
  // Linux releases the descriptor even when close reports EINTR, so that is no failure.
  if (::close(fd) != 0 && errno != EINTR) return base::fail(base::Error::fromErrno(errno));
  return {};
}

// ---- Paths and whole-file operations ----

base::Result<std::string> FilePath() {
  auto folder = base::appConfigDir();
  if (!folder) return base::fail(folder.error());
  return fmt::format("{}/{}", *folder, kLiveName);
}

base::Result<File> Open(const std::optional<std::string>& path) {
  auto live = resolvePath(path);
  if (!live) return base::fail(live.error());
  const std::string folder = folderOf(splitPath(*live));
  if (auto made = base::makeDirectories(folder, kFolderMode); !made) {
    return base::failWrap("create log directory", made.error());
  }
  auto file = openFile(*live, kAppendFlags);
  if (!file) return base::failWrap("open log file", file.error());
  return file;
}

base::Result<std::string> Read(const std::optional<std::string>& path) {
  auto live = resolvePath(path);
  if (!live) return base::fail(live.error());
  auto file = openFile(*live, O_RDONLY | O_CLOEXEC);
  if (!file) {
    if (file.error().is(base::Kind::NotExist)) return std::string();
    return base::failWrap("open log file", file.error());
  }
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) {
    return base::failWrap("stat log file", pathError("stat", *live, errno));
  }
  std::int64_t toRead = info.st_size;
  if (toRead > kReadLimitBytes) {
    if (::lseek(file->fd(), toRead - kReadLimitBytes, SEEK_SET) < 0) {
      return base::failWrap("seek log file", pathError("seek", *live, errno));
    }
    toRead = kReadLimitBytes;
  }

  // Read to the end, not just the size seen: the file may grow meanwhile.
  std::string text;
  text.resize(static_cast<std::size_t>(toRead) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(file->fd(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::failWrap("read log file", pathError("read", *live, errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

base::Status Clear(const std::optional<std::string>& path) {
  auto live = resolvePath(path);
  if (!live) return base::fail(live.error());
  int result;
  do {
    result = ::truncate(live->c_str(), 0);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno != ENOENT) {
    return base::failWrap("truncate log file", pathError("truncate", *live, errno));
  }
  return removeSegments(*live);
}

base::Result<std::vector<rotatedFile>> rotatedFiles(const std::string& livePath) {
  const PathParts live = splitPath(livePath);
  const std::string folder = folderOf(live);
  std::vector<rotatedFile> segments;

  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return segments;
    return base::failWrap("list log folder", pathError("open", folder, errno));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0)
        return base::failWrap("list log folder", pathError("readdirent", folder, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == live.name || name.size() <= live.stem.size() || !name.starts_with(live.stem) ||
        name[live.stem.size()] != '-' || extensionOf(name) != live.ext) {
      continue;
    }
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) continue;
    segments.push_back({fmt::format("{}{}", live.folder, name), info.st_size});
  }
  std::sort(segments.begin(), segments.end(),
            [](const rotatedFile& a, const rotatedFile& b) { return a.path < b.path; });
  return segments;
}

// ---- RotatingWriter ----

base::Result<std::shared_ptr<RotatingWriter>> OpenRotating(std::int64_t segmentSize,
                                                           const std::optional<std::string>& path,
                                                           Clock clock) {
  auto live = resolvePath(path);
  if (!live) return base::fail(live.error());
  auto file = Open(*live);
  if (!file) return base::fail(file.error());
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) {
    return base::failWrap("stat log file", pathError("stat", *live, errno));
  }
  return std::make_shared<RotatingWriter>(std::move(*file), std::move(*live), info.st_size,
                                          segmentSize, std::move(clock));
}

RotatingWriter::RotatingWriter(File file, std::string path, std::int64_t size,
                               std::int64_t maxBytes, Clock clock)
    : file(std::move(file)),
      path(std::move(path)),
      size(size),
      maxBytes(maxBytes),
      clock_(clock ? std::move(clock) : Clock(systemNow)) {}

base::Result<std::size_t> RotatingWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu);
  if (size > 0 && size + static_cast<std::int64_t>(bytes.size()) > segmentLimitLocked()) {
    // A failed rotation that left the live file open is not reported: logging goes on there.
    if (auto rotated = rotateLocked(); !rotated && !file.isOpen()) {
      return base::fail(rotated.error());
    }
  }
  if (!file.isOpen()) return base::fail(base::Error::fromErrno(EINVAL));

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error failed = n == 0 ? base::Error("short write") : pathError("write", path, errno);
      dropPartialRecordLocked(written);
      return base::fail(std::move(failed));
    }
    written += static_cast<std::size_t>(n);
  }
  size += static_cast<std::int64_t>(written);
  return written;
}

base::Status RotatingWriter::SetMaxTotalBytes(std::int64_t limit) {
  std::lock_guard lock(mu);
  maxTotalBytes = std::max<std::int64_t>(limit, 0);
  return pruneLocked();
}

base::Status RotatingWriter::Clear() {
  std::lock_guard lock(mu);
  if (auto closed = file.close(); !closed) {
    return reopenLocked(base::wrap("close log file before clearing", closed.error()));
  }
  auto created = openFile(path, kTruncateFlags);
  if (!created) return reopenLocked(base::wrap("truncate log file", created.error()));
  file = std::move(*created);
  size = 0;
  return removeSegments(path);
}

base::Status RotatingWriter::Close() {
  std::lock_guard lock(mu);
  return file.close();
}

// The segment size, or half the total limit when that is smaller, and never below one byte.
std::int64_t RotatingWriter::segmentLimitLocked() const {
  std::int64_t limit = maxBytes;
  if (maxTotalBytes > 0 && maxTotalBytes / 2 < limit) limit = maxTotalBytes / 2;
  return std::max<std::int64_t>(limit, 1);
}

base::Status RotatingWriter::rotateLocked() {
  if (auto closed = file.close(); !closed) {
    return reopenLocked(base::wrap("close log file before rotating", closed.error()));
  }
  ++sequence;
  const std::string segment = segmentName(path, clock_(), sequence);
  // A live file that is already gone (deleted by hand) has nothing to keep.
  if (::rename(path.c_str(), segment.c_str()) != 0 && errno != ENOENT) {
    const base::Error renameError =
        base::wrap(fmt::format("rename {} {}", path, segment), base::Error::fromErrno(errno));
    return reopenLocked(base::wrap("rename log file before rotating", renameError));
  }
  auto created = openFile(path, kTruncateFlags);
  if (!created) return reopenLocked(base::wrap("create log file after rotating", created.error()));
  file = std::move(*created);
  size = 0;
  return pruneLocked();
}

// After a failed rotation or clearing: opens the live file again so logging goes on. Always
// returns an error: the cause, or the cause and why the file could not be reopened.
base::Status RotatingWriter::reopenLocked(base::Error cause) {
  auto reopened = openFile(path, kAppendFlags);
  if (!reopened) {
    std::string message = fmt::format("{} (and could not reopen the log file afterward: {})",
                                      cause.message(), reopened.error().message());
    return base::fail(base::Error(std::move(message), std::move(cause)));
  }
  file = std::move(*reopened);
  struct stat info {};
  size = ::fstat(file.fd(), &info) == 0 ? info.st_size : 0;
  return base::fail(std::move(cause));
}

// A record cut short (a full disk) would run into the next record on the same line: the file is cut
// back to where the record began. Appending leaves the offset just past the bytes that did go in.
void RotatingWriter::dropPartialRecordLocked(std::size_t written) {
  if (written == 0) return;
  const off_t end = ::lseek(file.fd(), 0, SEEK_CUR);
  const auto cut = static_cast<off_t>(written);
  if (end >= cut && ::ftruncate(file.fd(), end - cut) == 0) return;
  size += static_cast<std::int64_t>(written);  // the bytes stay in the file
}

// Deletes segments, oldest first, until they and the live file (counted as full) fit the total
// limit. A segment that cannot be deleted is passed over; the first such failure is returned.
base::Status RotatingWriter::pruneLocked() {
  if (maxTotalBytes <= 0) return {};
  auto segments = rotatedFiles(path);
  if (!segments) return base::fail(segments.error());
  std::int64_t total = std::max(size, segmentLimitLocked());
  for (const rotatedFile& segment : *segments) total += segment.size;

  base::Status first;
  for (const rotatedFile& segment : *segments) {
    if (total <= maxTotalBytes) break;
    if (auto removed = removeFile(segment.path); !removed) {
      if (first) first = removed;
      continue;
    }
    total -= segment.size;
  }
  return first;
}

}  // namespace connectlog
