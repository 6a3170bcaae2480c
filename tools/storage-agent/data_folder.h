#pragma once

// The agent's data folder: stored files under their portal paths, and the agent's own state
// (assignments, partial uploads, chunk digests of stored files) in one reserved folder that no
// portal path may name.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/base/error.h"

namespace storageagent {

inline constexpr std::string_view kStateFolderName = ".tamlo-agent";

class DataFolder {
 public:
  explicit DataFolder(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  std::string assignmentsDir() const { return stateDir() + "/assignments"; }
  std::string uploadsDir() const { return stateDir() + "/uploads"; }
  std::string digestsDir() const { return stateDir() + "/digests"; }
  // Where the file of a path that storedPath accepted lives.
  std::string fileFor(std::string_view path) const { return root_ + "/" + std::string(path); }

 private:
  std::string stateDir() const { return root_ + "/" + std::string(kStateFolderName); }

  std::string root_;
};

// The portal path in its normalized form (transfer::normalizeRelativePath), refused when it lies
// in the agent's own state folder. A normalized path has no "." or ".." elements, so the stored
// file never lies outside the data folder.
base::Result<std::string> storedPath(std::string_view portalPath);

// "op path: reason" for a failed system call on a file.
base::Error fileError(std::string_view op, const std::string& path, int errnum);

// Fills data from offset; a file that ends first is an error.
base::Status readAt(int fd, const std::string& path, std::span<std::byte> data, std::int64_t offset);

// Syncs the folder itself, so that a rename into it survives a crash.
void syncFolder(const std::string& path);

}  // namespace storageagent
