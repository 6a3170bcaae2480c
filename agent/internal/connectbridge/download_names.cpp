/*
 * A mutex-guarded map gives each path to its first claimant: `hold` says yes again to that same
 * transfer, and `releaseAll` drops its paths together.
 */
#include "agent/internal/connectbridge/download_names.h"

namespace connectbridge {

bool DownloadNames::hold(const std::string& path, const std::string& transferID) {
  std::lock_guard lock(mu_);
  auto [held, added] = holders_.try_emplace(path, transferID);
  return added || held->second == transferID;
}

void DownloadNames::releaseAll(const std::string& transferID) {
  std::lock_guard lock(mu_);
  std::erase_if(holders_, [&](const auto& entry) { return entry.second == transferID; });
}

}  // namespace connectbridge
