#include "tools/storage-agent/stored_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace storageagent {

namespace {

namespace fs = std::filesystem;

base::Error listError(const fs::path& path, const std::error_code& ec) {
  return base::wrap("list " + path.string(), base::Error::fromErrno(ec.value()));
}

// Times outside what base::Time holds are shown as the epoch rather than wrapped around.
base::Time modifiedTimeOf(const struct stat& info) {
  constexpr std::int64_t kMaxSeconds = std::int64_t{9'000'000'000};
  if (info.st_mtim.tv_sec > kMaxSeconds || info.st_mtim.tv_sec < -kMaxSeconds) return base::Time{};
  return base::Time(std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

}  // namespace

base::Result<FileList> listStoredFiles(const DataFolder& folder) {
  const fs::path root(folder.root());
  FileList list;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec == std::errc::no_such_file_or_directory) return list;
  if (ec) return base::fail(listError(root, ec));
  // A failed step ends the walk with ec set.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (it.depth() == 0 && path.filename() == kStateFolderName) {
      it.disable_recursion_pending();
      continue;
    }
    // lstat, so a link is seen as a link and a file replaced meanwhile is simply skipped.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return base::fail(listError(path, std::error_code(errno, std::generic_category())));
    }
    if (!S_ISREG(info.st_mode)) continue;
    list.files.push_back({.path = path.lexically_relative(root).generic_string(),
                          .size = info.st_size,
                          .modifiedAt = modifiedTimeOf(info)});
  }
  if (ec) return base::fail(listError(root, ec));
  std::sort(list.files.begin(), list.files.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
  return list;
}

}  // namespace storageagent
