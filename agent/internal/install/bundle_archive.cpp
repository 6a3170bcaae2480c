/*
 * Unpacks a gzipped tar into a new folder, streaming it through libarchive one member at a time.
 * Each member's name is split into elements and checked, its top folder is stripped, and only then
 * is a folder, link or file made for it. The unpacker carries state from member to member: the top
 * folder's name, the symbolic links made so far and the bytes written. The first failure ends the
 * run, and the caller of the unpacker then removes the destination, provided this run made it.
 */
#include "agent/internal/install/bundle_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "agent/internal/base/owned_fd.h"

namespace install {

namespace {

struct ArchiveCloser {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ArchiveCloser>;

base::Error refusal(const std::string& member, std::string_view why) {
  return base::Error("update archive member " + member + " " + std::string(why));
}

// The elements of a relative path; empty when it is absolute or has "", "." or ".." elements.
std::vector<std::string> elementsOf(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> elements;
  if (path.empty() || path.front() == '/') return {};
  // Running while start <= size lets the element after the last slash be seen: for "a/b", start
  // goes 0, 2, 4 and the loop ends with "a" and "b". A doubled slash gives an empty element, which
  // rejects the whole path.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return {};
    elements.emplace_back(element);
    start = slash + 1;
  }
  return elements;
}

// Whether a link at `linkElements` (inside the bundle) pointing at `target` stays inside it.
bool linkStaysInside(const std::vector<std::string>& linkElements, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Depth counts folders below the bundle's root. A link at icons/x starts at 1, so "../a" goes to
  // 0 and back to 1 and is accepted, while "../../a" would need to go below 0 and is refused. The
  // check runs at every step, so a target that climbs out and comes back in is refused as well.
  std::size_t depth = linkElements.size() - 1;  // the link's folder
  for (std::size_t start = 0; start <= target.size();) {
    const std::size_t slash = std::min(target.find('/', start), target.size());
    const std::string_view element = target.substr(start, slash - start);
    if (element == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!element.empty() && element != ".") {
      ++depth;
    }
    start = slash + 1;
  }
  return true;
}

std::string joined(const std::vector<std::string>& elements) {
  std::string path;
  for (const auto& element : elements) path += (path.empty() ? "" : "/") + element;
  return path;
}

class Unpacker {
 public:
  Unpacker(std::string destination, std::uint64_t limit) : destination_(std::move(destination)), limit_(limit) {}

  // Whether the destination is this unpacker's own, to be removed when the unpacking fails.
  bool created() const { return created_; }

  base::Status unpack(archive* reader) {
    if (::mkdir(destination_.c_str(), 0755) != 0) {
      return base::fail("create " + destination_ + ": " + std::generic_category().message(errno));
    }
    // Set only after mkdir succeeded. mkdir fails on a folder that already exists, so created()
    // stays false and the caller leaves that folder alone.
    created_ = true;
    archive_entry* entry = nullptr;
    int next = ARCHIVE_OK;
    while ((next = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
      if (auto placed = place(reader, entry); !placed) return placed;
    }
    // Anything but ARCHIVE_OK ends the loop, so a header that libarchive reads with a mere warning
    // also fails the unpacking; only ARCHIVE_EOF is a normal end.
    if (next != ARCHIVE_EOF) return base::fail("read update archive: " + std::string(archive_error_string(reader)));
    if (top_.empty()) return base::fail("the update archive is empty");
    return {};
  }

 private:
  base::Status place(archive* reader, archive_entry* entry) {
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    std::vector<std::string> elements = elementsOf(name);
    if (elements.empty()) return base::fail(refusal(name, "has an absolute path or a \".\" or \"..\" element"));
    // The first member fixes the top folder's name for the rest of the archive.
    if (top_.empty()) top_ = elements.front();
    if (elements.front() != top_) return base::fail(refusal(name, "is outside the archive's one top folder"));
    elements.erase(elements.begin());
    if (elements.empty()) return {};  // the top folder itself
    const std::string relative = joined(elements);
    // Looks up each folder above the member: for a/b/c that is a and a/b. This must come before
    // the folders are made, because makeFolder accepts an existing name, even a link, and
    // O_NOFOLLOW in writeFile guards only the last element.
    for (std::size_t n = 1; n < elements.size(); ++n) {
      if (links_.contains(joined({elements.begin(), elements.begin() + static_cast<long>(n)}))) {
        return base::fail(refusal(name, "lies behind a symbolic link"));
      }
    }
    const std::string path = destination_ + "/" + relative;
    // Asked before the type switch, since a hard link's entry can carry the type of a regular
    // file.
    if (archive_entry_hardlink(entry) != nullptr) return base::fail(refusal(name, "is a hard link"));
    // Archives need not list a member's folders before it.
    for (std::size_t n = 1; n < elements.size(); ++n) {
      const auto parent = destination_ + "/" + joined({elements.begin(), elements.begin() + static_cast<long>(n)});
      if (auto made = makeFolder(parent); !made) return made;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: return makeFolder(path);
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !linkStaysInside(elements, target)) {
          return base::fail(refusal(name, "links outside the bundle"));
        }
        if (::symlink(target, path.c_str()) != 0) return base::fail(writeError(path));
        // Stored in the form joined() gives, without the top folder, so that the lookup for later
        // members matches it.
        links_.insert(relative);
        return {};
      }
      case AE_IFREG: return writeFile(reader, entry, path);
      default: return base::fail(refusal(name, "is neither a file, a folder nor a link"));
    }
  }

  base::Status makeFolder(const std::string& path) {
    // An existing name is no error: a folder may be listed after a member inside it had it made,
    // and several members share parents.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
    return base::fail(writeError(path));
  }

  base::Status writeFile(archive* reader, archive_entry* entry, const std::string& path) {
    // Only the owner's execute bit is taken from the archive: 0700 becomes 0755, 0640 becomes
    // 0644, and set-user-ID bits are dropped. The process umask can narrow the result further.
    const mode_t mode = (archive_entry_perm(entry) & S_IXUSR) ? 0755 : 0644;
    // O_EXCL makes a second member with the same path fail instead of overwriting the first.
    base::OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid()) return base::fail(writeError(path));
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
      if (got < 0) return base::fail("read update archive: " + std::string(archive_error_string(reader)));
      if (got == 0) return {};
      written_ += static_cast<std::uint64_t>(got);
      // The total runs over all files and is checked before the chunk is written, so no more than
      // limit_ bytes of content reach the disk; exactly limit_ bytes are still accepted.
      if (written_ > limit_) {
        return base::fail("the update archive unpacks to more than " + std::to_string(limit_) + " bytes");
      }
      // write may take fewer bytes than asked, so the rest is sent from where it stopped.
      for (la_ssize_t done = 0; done < got;) {
        const ssize_t n = ::write(file.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
        if (n < 0) return base::fail(writeError(path));
        done += n;
      }
    }
  }

  static base::Error writeError(const std::string& path) {
    return base::Error("write " + path + ": " + std::generic_category().message(errno));
  }

  std::string destination_;
  bool created_ = false;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  std::string top_;
  std::set<std::string> links_;
};

}  // namespace

base::Status unpackBundleArchive(const std::string& archivePath, const std::string& destination, std::uint64_t limit) {
  Reader reader(archive_read_new());
  if (!reader) return base::fail("read update archive: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::fail("open update archive: " + std::string(archive_error_string(reader.get())));
  }
  Unpacker unpacker(destination, limit);
  auto unpacked = unpacker.unpack(reader.get());
  if (!unpacked && unpacker.created()) {
    // Errors while removing are dropped, so that the caller gets the reason the unpacking failed.
    std::error_code ignored;
    std::filesystem::remove_all(destination, ignored);
  }
  return unpacked;
}

}  // namespace install
