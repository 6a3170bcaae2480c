/*
 * Turns a page's request for a transfer into the argument list of one `assign` run, or into an
 * error saying why it is refused. assignArguments runs its checks first, beginning with the
 * operation and the path, and builds the list once they have passed, so a refused request yields
 * no partial command. The helpers keep no state. Their failures go through refused, which marks
 * them as InvalidArgument, and the first one found is the one reported.
 */
#include "tools/demo-portal/credential_request.h"

#include "agent/internal/base/strings.h"
#include "agent/internal/transfer/manifest.h"

namespace demoportal {

namespace {

constexpr std::size_t kMaxPathBytes = 4096;
// The error text in checkBatchText spells this limit out as 256, so the two have to change
// together; kMaxPathBytes is tied to checkPortalPath's message in the same way.
constexpr std::size_t kMaxBatchTextBytes = 256;

base::Error refused(std::string message) {
  return base::Error(std::move(message)).withKind(base::Kind::InvalidArgument);
}

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and be taken for a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

base::Status checkBatchText(std::string_view name, std::string_view text) {
  if (text.size() > kMaxBatchTextBytes || hasControlCharacter(text)) {
    return base::fail(refused(std::string(name) + " must be at most 256 bytes without control characters"));
  }
  return {};
}

base::Status checkCount(std::string_view name, std::int64_t value) {
  if (value < 0) return base::fail(refused(std::string(name) + " must not be negative"));
  return {};
}

}  // namespace

base::Status checkPortalPath(std::string_view path) {
  if (base::isBlank(path)) return base::fail(refused("path is required"));
  if (path.size() > kMaxPathBytes) return base::fail(refused("path is longer than 4096 bytes"));
  if (hasControlCharacter(path) || path.find_first_of("\\:") != std::string_view::npos) {
    return base::fail(refused("path " + base::quote(path) + " must not contain \\, : or control characters"));
  }
  if (path.front() == '/') return base::fail(refused("path " + base::quote(path) + " must be relative"));
  // Runs while start <= size, not <, to catch a trailing slash: for "a/" the second round starts
  // at 2, equal to the size, and gets an empty element. For "a/b" start goes 0, 2, 4 and the loop
  // ends.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") {
      return base::fail(refused("path " + base::quote(path) + " must not have empty, \".\" or \"..\" elements"));
    }
    start = slash + 1;
  }
  return {};
}

base::Result<std::vector<std::string>> assignArguments(const CredentialRequest& request, const AgentSetup& agent,
                                                       std::string_view transferId) {
  if (request.operation != "upload" && request.operation != "download") {
    return base::fail(refused("operation must be \"upload\" or \"download\""));
  }
  if (auto checked = checkPortalPath(request.path); !checked) return base::fail(checked.error());
  for (const auto& [name, value] :
       {std::pair{"folderFiles", request.folderFiles}, std::pair{"folderTotalBytes", request.folderTotalBytes},
        std::pair{"chunkSizeBytes", request.chunkSizeBytes}, std::pair{"batchTotal", request.batchTotal}}) {
    if (auto checked = checkCount(name, value); !checked) return base::fail(checked.error());
  }
  if (request.chunkSizeBytes > transfer::kMaxChunkSizeBytes) {
    return base::fail(refused("chunkSizeBytes must be at most " + std::to_string(transfer::kMaxChunkSizeBytes)));
  }
  if (request.folder && request.operation != "upload") return base::fail(refused("only uploads can be folders"));
  // A folder of no files would never finish.
  if (request.folder && request.folderFiles == 0) return base::fail(refused("a folder upload needs folderFiles"));
  for (const auto& [name, text] :
       {std::pair{"batchId", &request.batchId}, std::pair{"batchLabel", &request.batchLabel}}) {
    if (auto checked = checkBatchText(name, *text); !checked) return base::fail(checked.error());
  }

  std::vector<std::string> arguments = {"assign"};
  // Flag and value become separate elements, so a label like "--data /etc" stays one value after
  // --batch-label.
  const auto add = [&arguments](std::string_view flag, std::string value) {
    arguments.emplace_back(flag);
    arguments.push_back(std::move(value));
  };
  add("--data", agent.dataDir);
  add("--pki", agent.pkiDir);
  add("--address", agent.address);
  add("--transfer-id", std::string(transferId));
  add("--operation", request.operation);
  add("--path", request.path);
  if (request.chunkSizeBytes > 0) add("--chunk-size", std::to_string(request.chunkSizeBytes));
  // The folder counts travel only with the flag: folderFiles given without folder is still checked
  // for a negative value, then left out. A total of 0 bytes is passed on, as a folder may hold
  // only empty files.
  if (request.folder) {
    arguments.emplace_back("--folder");
    add("--folder-files", std::to_string(request.folderFiles));
    add("--folder-total-bytes", std::to_string(request.folderTotalBytes));
  }
  if (!request.batchId.empty()) add("--batch-id", request.batchId);
  if (!request.batchLabel.empty()) add("--batch-label", request.batchLabel);
  if (request.batchTotal > 0) add("--batch-total", std::to_string(request.batchTotal));
  return arguments;
}

}  // namespace demoportal
