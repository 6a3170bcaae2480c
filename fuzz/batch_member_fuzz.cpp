// Where a member of a folder download goes, from the manifest path and folder root an agent and a
// portal choose: an accepted member path never leaves the batch's own folder.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/connectbridge/download_placement.h"
#include "agent/internal/transfer/path.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// The input is the manifest path, a newline, then the folder root.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view manifestPath = input.substr(0, newline);
  const std::string_view folderRoot = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  (void)connectbridge::folderBaseName(folderRoot);
  auto member = connectbridge::batchMemberPath(manifestPath, folderRoot, "name.bin");
  if (!member) return 0;
  // Relative, clean, and below the top folder once joined to it.
  require(!member->empty() && !member->starts_with('/') && member->find('\0') == std::string::npos);
  require(transfer::cleanPath(*member) == *member);
  const std::string joined = transfer::cleanPath("/top/" + *member);
  require(joined.starts_with("/top/") && joined.size() > 5);
  return 0;
}
