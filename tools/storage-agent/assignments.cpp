/*
 * Keeps transfer assignments as JSON files and decides whether a stream's hello may use one.
 * record and find both go through fileOf, so an id leads to the same file name in either
 * direction, and find reads the file afresh on every call. admit touches no files: it takes an
 * assignment already found, checks the hello against it and returns the stored path or an error.
 * For uploads it asks uploadPath to hold the client's path against the assigned one before the
 * manifest is validated.
 */
#include "tools/storage-agent/assignments.h"

#include "agent/internal/base/files.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/transfer/manifest.h"
#include "agent/internal/transfer/path.h"
#include "tools/storage-agent/data_folder.h"

namespace storageagent {

namespace {

// Longest encoded transfer id that still makes a file name every file system takes.
constexpr std::size_t kMaxEncodedIdBytes = 200;

constexpr std::int64_t kProtocolVersion = 1;

bool isPlainIdByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Turns an id into a file name: "t 1/x" becomes "t%201%2Fx", since a space is hex 20 and a slash
// hex 2F. Slashes and dots are escaped, so an id cannot lead into another folder. The percent sign
// is escaped too, so two different ids never get the same encoding.
std::string encodeId(std::string_view id) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(id.size());
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (isPlainIdByte(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 15]);
    }
  }
  return encoded;
}

// Compares every byte whatever the first difference, so the time taken does not tell how much of
// a guessed token was right.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The stored path of an upload's file: the assigned path itself, or for a folder-scoped upload
// any path within the assigned folder.
base::Result<std::string> uploadPath(const Assignment& assignment, std::string_view manifestPath) {
  if (assignment.folderScoped) {
    auto within = transfer::FolderScopedPathWithin(assignment.path, manifestPath);
    if (!within) {
      return base::fail("upload path " + base::quote(manifestPath) + " is outside the assigned folder " +
                        base::quote(assignment.path) + ": " + within.error().message());
    }
    return storedPath(*within);
  }
  auto path = storedPath(manifestPath);
  if (!path) return base::fail("upload path " + base::quote(manifestPath) + " is invalid: " + path.error().message());
  // An exact comparison with what storedPath returned, so assignment.path must already be in that
  // normalized form.
  if (*path != assignment.path) {
    return base::fail("upload path " + base::quote(*path) + " does not match the assigned path " +
                      base::quote(assignment.path));
  }
  return path;
}

}  // namespace

base::Result<std::string> AssignmentStore::fileOf(std::string_view transferId) const {
  if (transferId.empty()) return base::fail("transfer id is required");
  std::string encoded = encodeId(transferId);
  // Measured after encoding, where an escaped byte counts three times: 200 plain bytes pass, but
  // 67 escaped ones make 201 and are refused.
  if (encoded.size() > kMaxEncodedIdBytes) return base::fail("transfer id is too long");
  return dir_ + "/" + encoded + ".json";
}

base::Status AssignmentStore::record(const Assignment& assignment) const {
  auto file = fileOf(assignment.transferId);
  if (!file) return base::fail(std::move(file.error()));
  auto json = base::json::encode(assignment);
  if (!json) return base::fail(std::move(json.error()));
  if (auto made = base::makeDirectories(dir_, 0700); !made) return made;
  // The token is a secret: only the agent's user may read it.
  return base::writeFileAtomic(*file, *json, 0600);
}

base::Result<std::optional<Assignment>> AssignmentStore::find(std::string_view transferId) const {
  auto file = fileOf(transferId);
  if (!file) return base::fail(std::move(file.error()));
  auto text = base::readFile(*file);
  if (!text) {
    // A file that does not exist is an ordinary answer, an empty optional. One that cannot be read
    // or decoded is an error.
    if (text.error().is(base::Kind::NotExist)) return std::optional<Assignment>();
    return base::fail(std::move(text.error()));
  }
  auto assignment = base::json::decode<Assignment>(*text);
  if (!assignment) return base::failWrap("decode assignment " + *file, std::move(assignment.error()));
  return std::optional<Assignment>(std::move(*assignment));
}

base::Result<std::string> admit(const Assignment& assignment, const transfer::transferHello& hello, base::Time now) {
  if (hello.version != kProtocolVersion) {
    return base::fail("unsupported protocol version " + std::to_string(hello.version));
  }
  if (hello.operation != kUploadOperation && hello.operation != kDownloadOperation) {
    return base::fail("unsupported operation " + base::quote(hello.operation));
  }
  // Checked before expiry and operation, so a client with the wrong token is not told whether the
  // assignment has expired or what it allows.
  if (!sameToken(hello.token, assignment.token)) return base::fail("transfer token does not match the assignment");
  // The moment of expiry itself already counts as expired.
  if (now >= assignment.expiresAt) return base::fail("transfer assignment has expired");
  if (hello.operation != assignment.operation) {
    return base::fail("operation " + hello.operation + " is not allowed: the transfer is assigned for " +
                      assignment.operation);
  }
  // The path comes from the assignment alone; whatever manifest a download hello carries is not
  // consulted.
  if (hello.operation == kDownloadOperation) return assignment.path;

  auto path = uploadPath(assignment, hello.manifest.path);
  if (!path) return path;
  if (auto valid = transfer::validateManifest(assignment.chunkSizeBytes, hello.manifest); !valid) {
    return base::failWrap("invalid upload manifest", std::move(valid.error()));
  }
  return path;
}

}  // namespace storageagent
