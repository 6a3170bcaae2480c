#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/connectbridge/site.h"

namespace connectbridge {

// Where approved sites are kept between runs.
class TrustedSiteStore {
 public:
  virtual ~TrustedSiteStore() = default;
  virtual base::Result<std::vector<std::string>> LoadTrustedSites() = 0;
  virtual base::Status SaveTrustedSites(const std::vector<std::string>& sites) = 0;
};

// The site texts of a trusted-sites file's JSON; a missing or null "sites" is no sites. The texts
// are not checked here: the set skips those that do not parse as sites.
base::Result<std::vector<std::string>> parseTrustedSitesFile(std::string_view text);

// The trusted-sites file: {"sites": [...]} with two-space indentation, sorted, no newline at the
// end; written through "<file>.tmp" (0600) and a rename, in a folder of mode 0700.
class FileTrustedSiteStore final : public TrustedSiteStore {
 public:
  // An empty path means the default file, "trusted-sites.json" in the application's folder.
  explicit FileTrustedSiteStore(std::string path = {}) : Path(std::move(path)) {}

  base::Result<std::vector<std::string>> LoadTrustedSites() override;
  base::Status SaveTrustedSites(const std::vector<std::string>& sites) override;

  std::string Path;

 private:
  base::Result<std::string> resolvePath() const;
};

// The approved sites of this run, the pairings in progress and the recent refusals.
class trustedSites {
 public:
  // Loads the store's sites, skipping entries that do not parse; a store that fails leaves the set
  // empty.
  explicit trustedSites(std::shared_ptr<TrustedSiteStore> store);

  // Whether the origin parses as a site that an approved site covers.
  bool allows(std::string_view origin) const;
  // The approved sites' texts, in the order they were loaded and then approved.
  std::vector<std::string> list() const;
  // Approves a site and saves the whole set; already approved sites change nothing.
  base::Status add(const site& approved);

  // Pairing bookkeeping, under the set's lock.
  // TooManyDeclines: the user declined kDeclineLimit sites within their decline memory, so no new
  // site is asked about until the oldest of those declines is forgotten.
  enum class PairingTurn { Declined, TooManyDeclines, Joined, Started };
  static constexpr std::size_t kDeclineLimit = 3;
  struct PairingStart {
    PairingTurn turn;
    base::Signal finished;  // the pending pairing's signal (Joined) or this one's (Started)
  };
  PairingStart beginPairing(const std::string& target, std::chrono::steady_clock::time_point now);
  // Ends a pairing that beginPairing started: forgets it and wakes every request that joined it.
  void endPairing(const std::string& target, base::Signal finished);
  void decline(const std::string& target, std::chrono::steady_clock::time_point until);
  bool tooManyDeclines(std::chrono::steady_clock::time_point now);

 private:
  std::shared_ptr<TrustedSiteStore> store;
  mutable std::mutex mu;
  std::vector<site> sites;
  std::map<std::string, base::Signal> pending;
  std::map<std::string, std::chrono::steady_clock::time_point> declined;
  std::vector<std::chrono::steady_clock::time_point> declineEnds;  // of every decline, any site
  bool tooManyDeclinesLocked(std::chrono::steady_clock::time_point now);
  // One save at a time, each of the set as it is when its turn comes, so that two approvals that
  // finish together leave the file with the fuller list.
  std::mutex saveMu;
};

}  // namespace connectbridge
