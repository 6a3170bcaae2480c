// The session payload a page posts to bootstrap a transfer, through the decoding and the checks the
// bridge applies to it: credentials, expiry, the portal path and a folder's root. A payload that
// decodes must encode and decode back to itself, and every path accepted must be clean.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/session.h"
#include "agent/internal/transfer/path.h"
#include "agent/internal/transfer/session_payload.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A relative path in clean form: no empty, "." or ".." element, no backslash, NUL or colon.
void checkCleanRelative(std::string_view path) {
  require(!path.empty() && !path.starts_with('/') && !path.ends_with('/'));
  require(path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos);
  require(path.find("//") == std::string_view::npos);
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view element = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    require(element != "." && element != "..");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Only the whole text is trimmed, never an element: a blank element ("a/ /b", or the last one of
  // "a/ //") is a legal name on the agent and what the page sent, so it stays. Normalising again
  // therefore changes nothing, unless the path now starts or ends with blanks: then it trims them
  // as it trims any text, and gives the clean form of what is left (or a refusal, when nothing is).
  auto again = transfer::normalizeRelativePath(path);
  if (base::trimSpace(path) == path) {
    require(again.has_value() && *again == path);
  } else if (again) {
    require(*again == transfer::cleanPath(base::trimSpace(path)));
  }
}

void checkPaths(const transfer::directTransferAccess& access) {
  (void)connectbridge::displayName(access.path);
  (void)transfer::cleanPath(access.path);
  if (auto normalized = transfer::normalizeRelativePath(access.path)) checkCleanRelative(*normalized);
  if (access.folderScoped) {
    if (auto within = transfer::FolderScopedPathWithin(access.folderRoot, access.path)) {
      checkCleanRelative(*within);
      // Within the root by whole elements: "a/bc" is not within "a/b".
      const std::string root = transfer::normalizeRelativePath(access.folderRoot).value();
      require(*within == root || (within->starts_with(root) && (*within)[root.size()] == '/'));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto decoded = base::json::decode<transfer::directTransferAccess>(json);
  if (!decoded) return 0;
  const transfer::directTransferAccess& access = *decoded;

  const base::Time now = base::Time(std::chrono::seconds(1'750'000'000));
  const transfer::ConnectCredentials creds = access.credentials();
  require(creds.TokenExpiresAt == static_cast<const std::optional<base::Time>&>(access.expiresAt));
  if (creds.validate(now)) {
    require(!creds.TransferID.empty() && !creds.Token.empty() && !creds.AgentID.empty() &&
            !creds.AgentDataPlaneAddress.empty());
    require(creds.TokenExpiresAt && now < *creds.TokenExpiresAt);
  }
  (void)creds.effectiveSourceAgentID();
  checkPaths(access);

  auto text = base::json::encode(access);
  require(text.has_value());
  auto again = base::json::decode<transfer::directTransferAccess>(*text);
  require(again.has_value());
  require(again->expiresAt == access.expiresAt && again->path == access.path && again->token == access.token &&
          again->folderRoot == access.folderRoot && again->chunkSizeBytes == access.chunkSizeBytes &&
          again->batchTotal == access.batchTotal && again->folderScoped == access.folderScoped);
  return 0;
}
