/*
 * Saves chunk digests as text and reads them back: a header line, one line of six numbers, then
 * one digest per line. The reader takes the text apart in that same order, so a change to the
 * layout must be made on both sides. Anything that does not fit yields nothing, and comparing the
 * identity with the file's present one is left to the caller.
 */
#include "tools/storage-agent/digest_record.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "agent/internal/base/files.h"

namespace storageagent {

namespace {

// The first line; another layout gets another line, and old records are simply misses.
constexpr std::string_view kHeader = "tamlo-agent chunk digests 1\n";
constexpr std::size_t kDigestChars = 64;

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The next space- or newline-ended number of the line.
template <typename Number>
bool readNumber(std::string_view& text, Number& value, char end) {
  // from_chars skips no spaces and reports overflow through ec. Text is advanced past the end
  // character on success and is left untouched on failure.
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || stop == text.data() + text.size() || *stop != end) return false;
  text.remove_prefix(static_cast<std::size_t>(stop - text.data()) + 1);
  return true;
}

// Rounds up so that a short last chunk counts: size 10 with chunk size 4 gives 13 / 4 = 3, and
// size 0 gives 0.
std::int64_t chunkCount(std::int64_t size, std::int64_t chunkSize) { return (size + chunkSize - 1) / chunkSize; }

}  // namespace

FileIdentity identityOf(const struct stat& info) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

base::Status writeDigestRecord(const std::string& file, const DigestRecord& record) {
  const FileIdentity& id = record.identity;
  std::string text(kHeader);
  text += fmt::format("{} {} {} {} {} {}\n", id.device, id.inode, id.size, id.modifiedNs, id.changedNs,
                      record.chunkSizeBytes);
  text.reserve(text.size() + record.digests.size() * (kDigestChars + 1));
  for (const auto& digest : record.digests) {
    text += digest.hex();
    text.push_back('\n');
  }
  return base::writeFileAtomic(file, text, 0600);
}

std::optional<DigestRecord> readDigestRecord(const std::string& file) {
  auto text = base::readFile(file);
  if (!text || !text->starts_with(kHeader)) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(kHeader.size());
  DigestRecord record;
  FileIdentity& id = record.identity;
  if (!readNumber(rest, id.device, ' ') || !readNumber(rest, id.inode, ' ') || !readNumber(rest, id.size, ' ') ||
      !readNumber(rest, id.modifiedNs, ' ') || !readNumber(rest, id.changedNs, ' ') ||
      !readNumber(rest, record.chunkSizeBytes, '\n')) {
    return std::nullopt;
  }
  // This must come before chunkCount, which divides by the chunk size.
  if (id.size < 0 || record.chunkSizeBytes <= 0) return std::nullopt;
  const std::int64_t count = chunkCount(id.size, record.chunkSizeBytes);
  // Three digests need exactly 3 * 65 = 195 bytes. The exact match keeps the fixed steps and the
  // index in the loop below within the text.
  if (rest.size() != static_cast<std::size_t>(count) * (kDigestChars + 1)) return std::nullopt;
  record.digests.reserve(static_cast<std::size_t>(count));
  for (; !rest.empty(); rest.remove_prefix(kDigestChars + 1)) {
    if (rest[kDigestChars] != '\n') return std::nullopt;
    transfer::Sha256Digest digest(rest.substr(0, kDigestChars));
    if (!digest.canonical()) return std::nullopt;
    record.digests.push_back(std::move(digest));
  }
  return record;
}

}  // namespace storageagent
