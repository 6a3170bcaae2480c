// The trusted-sites file's text as the set loads it at start-up. Every site the set keeps must
// print as a text that parses back to the same site and that the set then allows, so that what is
// saved and loaded again is what the user approved.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/connectbridge/trusted_sites.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

class MemoryStore final : public connectbridge::TrustedSiteStore {
 public:
  explicit MemoryStore(std::vector<std::string> sites) : sites_(std::move(sites)) {}
  base::Result<std::vector<std::string>> LoadTrustedSites() override { return sites_; }
  base::Status SaveTrustedSites(const std::vector<std::string>& sites) override {
    sites_ = sites;
    return {};
  }

 private:
  std::vector<std::string> sites_;
};

void checkSite(const connectbridge::site& parsed) {
  require(!parsed.host.empty() && (parsed.scheme == "https" || parsed.scheme == "http"));
  auto again = connectbridge::parseSite(parsed.String());
  require(again.has_value() && *again == parsed);
  require(parsed.covers(parsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = connectbridge::parseTrustedSitesFile(text);
  if (!loaded) return 0;

  for (const auto& entry : *loaded) {
    if (auto parsed = connectbridge::parseSite(entry)) checkSite(*parsed);
  }
  auto store = std::make_shared<MemoryStore>(*loaded);
  connectbridge::trustedSites set(store);
  const std::vector<std::string> kept = set.list();
  require(kept.size() <= loaded->size());
  for (const auto& entry : kept) {
    require(set.allows(entry));
    auto parsed = connectbridge::parseSite(entry);
    require(parsed.has_value() && parsed->String() == entry);
    // Approving a kept site again changes nothing and saves nothing.
    require(set.add(*parsed).has_value() && set.list() == kept);
  }

  // The set after a save and a restart is the same set.
  require(store->SaveTrustedSites(kept).has_value());
  connectbridge::trustedSites reloaded(store);
  require(reloaded.list() == kept);
  return 0;
}
