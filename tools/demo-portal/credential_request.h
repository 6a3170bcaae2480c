#pragma once

// What a page of the demo portal asks for when it wants to move a file: the request, its checks,
// and the storage agent's `assign` command line that issues the transfer's credential.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace demoportal {

// Where the reference storage agent keeps its files and how the application reaches it.
struct AgentSetup {
  std::string program;  // the tamlo-storage-agent executable
  std::string dataDir;
  std::string pkiDir;
  std::string address;  // host:port of its data plane
};

struct CredentialRequest {
  std::string operation;  // "upload" or "download"
  std::string path;       // relative to the portal's root; a folder for folder uploads
  bool folder = false;    // a folder upload: its files arrive one by one
  std::int64_t folderFiles = 0;
  std::int64_t folderTotalBytes = 0;
  std::int64_t chunkSizeBytes = 0;  // 0: the agent's choice
  std::string batchId;
  std::string batchLabel;
  std::int64_t batchTotal = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    using R = CredentialRequest;
    return std::tuple{field("operation", &R::operation),
                      field("path", &R::path),
                      field("folder", &R::folder),
                      field("folderFiles", &R::folderFiles),
                      field("folderTotalBytes", &R::folderTotalBytes),
                      field("chunkSizeBytes", &R::chunkSizeBytes),
                      field("batchId", &R::batchId),
                      field("batchLabel", &R::batchLabel),
                      field("batchTotal", &R::batchTotal)};
  }
};

// A path a page may name: relative, "/" between elements, no empty, "." or ".." element, no
// backslash, colon or control character. The agent normalizes it further; this keeps anything
// that could lead elsewhere from reaching its command line.
base::Status checkPortalPath(std::string_view path);

// The arguments (after the program) of the `assign` run for the request, or why the request is
// refused (Kind::InvalidArgument).
base::Result<std::vector<std::string>> assignArguments(const CredentialRequest& request, const AgentSetup& agent,
                                                       std::string_view transferId);

}  // namespace demoportal
