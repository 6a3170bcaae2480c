/*
 * Collects an upload's chunks in a partial file, each at its own offset, beside an in-memory map
 * of what is held and an optional text log from which the map is rebuilt after a restart.
 * UploadStore::open gives the streams of one path a shared object and loads it before returning
 * it. From then on store adds chunks, missingIndexes compares a manifest with the map, and
 * complete renames the partial file to its destination. The object's mutex guards the map, the
 * descriptors and the flags; the private helpers other than load take no lock and rely on their
 * caller holding it.
 */
#include "tools/storage-agent/partial_uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>

#include "agent/internal/base/files.h"

namespace storageagent {

namespace {

constexpr std::size_t kDigestChars = 64;

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// One line of the chunk log: "<index> <offset> <length> <sha256>".
std::string logLine(std::int64_t index, std::int64_t offset, std::int64_t length, std::string_view sha256) {
  std::string line = std::to_string(index) + ' ' + std::to_string(offset) + ' ' + std::to_string(length) + ' ';
  line.append(sha256);
  line.push_back('\n');
  return line;
}

// Takes a number and the one space after it off the front of text. A number that ends the text
// fails, so something must follow it; negative numbers fail too.
bool readNumber(std::string_view& text, std::int64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() + text.size() || *end != ' ' || value < 0) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return true;
}

struct LogEntry {
  std::int64_t index = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::string sha256;
};

// False for a line that is not whole, such as the last one after a crash.
bool parseLine(std::string_view line, LogEntry& entry) {
  // The order matters, since each call shortens line: after three numbers only the digest is left,
  // and it is checked here for its length alone. The limit on length also bounds the buffer that
  // load() sizes from it.
  return readNumber(line, entry.index) && readNumber(line, entry.offset) && readNumber(line, entry.length) &&
         entry.length > 0 && entry.length <= transfer::kMaxChunkSizeBytes && line.size() == kDigestChars &&
         (entry.sha256 = std::string(line), true);
}

base::Status appendAll(int fd, const std::string& path, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text, so the loop carries on with the rest; a call
    // interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(fileError("write", path, errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

timespec timespecOf(base::Time time) {
  const auto since = time.time_since_epoch();
  // Rounding down keeps the nanoseconds from going negative before 1970: a quarter second before
  // the epoch becomes second -1 plus 750,000,000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((since - seconds).count())};
}

}  // namespace

PartialUpload::PartialUpload(std::string partFile, std::string logFile)
    : partFile_(std::move(partFile)), logFile_(std::move(logFile)) {}

void PartialUpload::load() {
  std::lock_guard lock(mu_);
  // Each open() of a shared object comes through here. A second stream waits on the mutex until
  // the first has finished reading, then returns at once.
  if (loaded_) return;
  loaded_ = true;
  auto text = base::readFile(logFile_);
  // Without a log nothing counts as held, even if a partial file exists; chunks stored unlogged
  // are forgotten this way.
  if (!text) return;
  logExists_ = true;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Reading stops at the first line that is cut short or malformed. Whatever follows is dropped,
    // and those chunks are asked for again.
    if (end == std::string_view::npos) break;
    LogEntry entry;
    if (!parseLine(rest.substr(0, end), entry)) break;
    rest.remove_prefix(end + 1);
    // Replaying in the order of writing lets a later chunk displace the earlier ones it overlaps,
    // just as its bytes did in the file.
    remember(entry.offset, Held{entry.index, entry.length, std::move(entry.sha256)});
  }

  // The log may name bytes that never reached the disk before a crash: only what verifies counts.
  const base::OwnedFd part(::open(partFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::vector<std::byte> buffer;
  std::string compacted;
  for (auto it = held_.begin(); it != held_.end();) {
    // One chunk at a time is read back, so memory is bounded by the largest chunk and not by the
    // file. A failed read or a wrong digest drops that chunk alone.
    buffer.resize(static_cast<std::size_t>(it->second.length));
    if (!part.valid() || !readAt(part.get(), partFile_, buffer, it->first) ||
        !transfer::VerifyChunk(buffer, it->second.sha256)) {
      it = held_.erase(it);
      continue;
    }
    compacted += logLine(it->second.index, it->first, it->second.length, it->second.sha256.hex());
    ++it;
  }
  (void)base::writeFileAtomic(logFile_, compacted, 0600);  // a longer log says no more than this one
}

// The offset is not enough, because manifests of different chunk sizes share offsets: a held chunk
// of 1024 bytes at 0 does not satisfy one of 512 bytes at 0.
bool PartialUpload::holds(const transfer::Chunk& chunk) const {
  const auto it = held_.find(chunk.offset);
  return it != held_.end() && it->second.index == chunk.index && it->second.length == chunk.length &&
         it->second.sha256 == chunk.sha256;
}

void PartialUpload::remember(std::int64_t offset, Held held) {
  // New bytes replace whatever chunks they overlap.
  auto it = held_.upper_bound(offset);
  // Held chunks never overlap, so only the nearest one starting at or before offset can reach into
  // the new range. With bytes 0..1023 held and 512 bytes arriving at 512, 0 + 1024 > 512 and the
  // old chunk goes; one ending exactly at offset stays.
  if (it != held_.begin()) {
    const auto before = std::prev(it);
    if (before->first + before->second.length > offset) it = before;
  }
  while (it != held_.end() && it->first < offset + held.length) it = held_.erase(it);
  held_.emplace(offset, std::move(held));
}

// Also makes the uploads folder, which is why store() calls it before openLog().
base::Status PartialUpload::openPart() {
  if (part_) return {};
  if (auto made = base::makeDirectories(parentOf(partFile_), 0700); !made) return made;
  auto opened = base::DirectWriter::open(partFile_, 0600);
  if (!opened) return std::unexpected(opened.error());
  part_.emplace(std::move(*opened));
  return {};
}

base::Status PartialUpload::openLog() {
  if (log_.valid()) return {};
  log_ = base::OwnedFd(::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log_.valid()) return base::fail(fileError("open", logFile_, errno));
  logExists_ = true;
  return {};
}

void PartialUpload::closeFiles() {
  part_.reset();
  log_.reset();
}

std::vector<std::int64_t> PartialUpload::missingIndexes(const transfer::Manifest& manifest) {
  std::vector<std::int64_t> missing;
  if (!manifest.chunks) return missing;
  std::lock_guard lock(mu_);
  for (const transfer::Chunk& chunk : *manifest.chunks) {
    if (!holds(chunk)) missing.push_back(chunk.index);
  }
  return missing;
}

base::Status PartialUpload::store(const transfer::Chunk& chunk, std::span<const std::byte> bytes, bool logged) {
  std::lock_guard lock(mu_);
  if (auto opened = openPart(); !opened) return opened;
  if (logged) {
    if (auto opened = openLog(); !opened) return opened;
  }
  if (auto written = part_->writeAt(bytes, chunk.offset); !written) return written;
  // Only after a successful write, so a chunk whose write failed is not reported as held.
  remember(chunk.offset, Held{chunk.index, chunk.length, chunk.sha256});
  if (!logged) return {};
  // Logged after the bytes were written, so the log never runs ahead of the file in this process.
  return appendAll(log_.get(), logFile_, logLine(chunk.index, chunk.offset, chunk.length, chunk.sha256.hex()));
}

base::Result<struct stat> PartialUpload::complete(const transfer::Manifest& manifest, const std::string& destination) {
  std::lock_guard lock(mu_);
  // A manifest without chunks has nothing missing; openPart() below then creates the empty file
  // that is put in place.
  const std::size_t total = manifest.chunks ? manifest.chunks->size() : 0;
  std::size_t missing = 0;
  for (std::size_t i = 0; i < total; ++i) missing += holds((*manifest.chunks)[i]) ? 0 : 1;
  if (missing > 0) {
    return base::fail("upload is incomplete: " + std::to_string(missing) + " of " + std::to_string(total) +
                      " chunks are missing");
  }
  if (auto opened = openPart(); !opened) return base::fail(opened.error());
  // Chunks of an earlier, larger version may have left bytes past this manifest's end, and the
  // rename would carry them along.
  if (::ftruncate(part_->fd(), manifest.size) != 0) return base::fail(fileError("truncate", partFile_, errno));
  if (manifest.modifiedAt) {
    const timespec times[2] = {{0, UTIME_OMIT}, timespecOf(*manifest.modifiedAt)};
    ::futimens(part_->fd(), times);  // the file's time is a courtesy; its bytes are what counts
  }
  // Flushed before the rename, so that a crash cannot leave the destination's name on a file whose
  // bytes were not yet on disk.
  if (::fsync(part_->fd()) != 0) return base::fail(fileError("sync", partFile_, errno));
  const std::string folder = parentOf(destination);
  if (auto made = base::makeDirectories(folder, 0755); !made) return base::fail(made.error());
  if (::rename(partFile_.c_str(), destination.c_str()) != 0) {
    return base::fail(base::wrap("rename " + partFile_ + " " + destination, base::Error::fromErrno(errno)));
  }
  syncFolder(folder);
  struct stat placed {};
  // The descriptor follows the file through the rename, so this describes the very file just
  // placed; it must be closed only afterwards.
  if (::fstat(part_->fd(), &placed) != 0) return base::fail(fileError("stat", destination, errno));
  closeFiles();
  // Files kept without a log skip the unlink. The map is emptied because other streams may still
  // share this object, and loaded_ stays true, so the disk is not read again.
  if (std::exchange(logExists_, false)) ::unlink(logFile_.c_str());
  held_.clear();
  return placed;
}

std::shared_ptr<PartialUpload> UploadStore::open(const std::string& path) {
  std::shared_ptr<PartialUpload> upload;
  {
    std::lock_guard lock(mu_);
    for (auto it = open_.begin(); it != open_.end();) it = it->second.expired() ? open_.erase(it) : std::next(it);
    // The last owner may let go between the sweep above and this lock(), which then gives null;
    // hence the separate test of upload below.
    if (auto it = open_.find(path); it != open_.end()) upload = it->second.lock();
    if (!upload) {
      const std::string name = dir_ + "/" + transfer::sha256Hex(std::as_bytes(std::span(path)));
      upload = std::make_shared<PartialUpload>(name + ".part", name + ".chunks");
      open_[path] = upload;
    }
  }
  upload->load();  // outside the store's lock: reading back a large partial file takes a while
  return upload;
}

}  // namespace storageagent
