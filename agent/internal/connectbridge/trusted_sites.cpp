/*
 * Keeps the set of approved sites in memory, backed by an optional store, and tracks pairings in
 * progress and recent declines. The constructor loads the store's texts and keeps those that
 * parse; allows() then answers from memory alone. add() changes memory first and writes the whole
 * set afterwards, so an approval holds for this run even when saving fails. The lock `mu` guards
 * all the lists, while `saveMu` only orders the writes and is taken without `mu` held.
 */
#include "agent/internal/connectbridge/trusted_sites.h"

#include <algorithm>
#include <optional>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"

namespace connectbridge {

namespace {

struct TrustedSitesFile {
  std::optional<std::vector<std::string>> sites;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("sites", &TrustedSitesFile::sites)}; }
};

std::string indentedFile(const std::vector<std::string>& sites) {
  if (sites.empty()) return "{\n  \"sites\": []\n}";
  std::string text = "{\n  \"sites\": [";
  for (std::size_t i = 0; i < sites.size(); ++i) {
    text += i == 0 ? "\n    " : ",\n    ";
    base::json::appendString(text, sites[i]);
  }
  return text + "\n  ]\n}";
}

}  // namespace

base::Result<std::vector<std::string>> parseTrustedSitesFile(std::string_view text) {
  auto file = base::json::decode<TrustedSitesFile>(text);
  if (!file) return base::fail(std::move(file.error()));
  return std::move(file->sites).value_or(std::vector<std::string>{});
}

// Worked out on each load and save, so a changed Path takes effect at the next call.
base::Result<std::string> FileTrustedSiteStore::resolvePath() const {
  if (!Path.empty()) return Path;
  auto dir = base::appConfigDir();
  if (!dir) return base::fail(dir.error());
  return *dir + "/trusted-sites.json";
}

base::Result<std::vector<std::string>> FileTrustedSiteStore::LoadTrustedSites() {
  auto path = resolvePath();
  if (!path) return base::fail(path.error());
  auto text = base::readFile(*path);
  if (!text) {
    // No file yet simply means no sites; any other read error is passed on.
    if (text.error().is(base::Kind::NotExist)) return std::vector<std::string>{};
    return base::fail(text.error());
  }
  auto sites = parseTrustedSitesFile(*text);
  if (!sites) return base::failWrap("read " + *path, sites.error());
  return sites;
}

base::Status FileTrustedSiteStore::SaveTrustedSites(const std::vector<std::string>& sites) {
  auto path = resolvePath();
  if (!path) return base::fail(path.error());
  const auto slash = path->rfind('/');
  // Without a slash, or with the only one at the start, there is no folder to make. "/a/b.json"
  // has its last slash at 2 and gives "/a".
  if (slash != std::string::npos && slash > 0) {
    if (auto made = base::makeDirectories(path->substr(0, slash), 0700); !made) return made;
  }
  return base::writeFileAtomic(*path, indentedFile(sites), 0600, ".tmp");
}

trustedSites::trustedSites(std::shared_ptr<TrustedSiteStore> store) : store(std::move(store)) {
  // The parameter of the same name has been moved from, so the member must be named through
  // `this`.
  if (!this->store) return;
  auto stored = this->store->LoadTrustedSites();
  if (!stored) return;
  for (const auto& text : *stored) {
    auto parsed = parseSite(text);
    // Compares parsed sites, not texts, so two spellings of one site are kept once.
    if (parsed && std::find(sites.begin(), sites.end(), *parsed) == sites.end()) sites.push_back(*parsed);
  }
}

bool trustedSites::allows(std::string_view origin) const {
  auto candidate = parseSite(origin);
  if (!candidate) return false;
  std::lock_guard lock(mu);
  return std::any_of(sites.begin(), sites.end(), [&](const site& approved) { return approved.covers(*candidate); });
}

std::vector<std::string> trustedSites::list() const {
  std::lock_guard lock(mu);
  std::vector<std::string> texts;
  texts.reserve(sites.size());
  for (const auto& approved : sites) texts.push_back(approved.String());
  return texts;
}

base::Status trustedSites::add(const site& approved) {
  {
    // Released before saving, because list() takes the same non-recursive lock.
    std::lock_guard lock(mu);
    if (std::find(sites.begin(), sites.end(), approved) != sites.end()) return {};
    sites.push_back(approved);
  }
  if (!store) return {};
  std::lock_guard saving(saveMu);
  auto texts = list();
  std::sort(texts.begin(), texts.end());
  return store->SaveTrustedSites(texts);
}

trustedSites::PairingStart trustedSites::beginPairing(const std::string& target,
                                                      std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu);
  // The order of the checks matters: a request for a pairing already running joins it even when
  // the decline limit has been reached.
  if (auto refused = declined.find(target); refused != declined.end() && refused->second > now) {
    return {PairingTurn::Declined, base::Signal()};
  }
  if (auto running = pending.find(target); running != pending.end()) return {PairingTurn::Joined, running->second};
  if (tooManyDeclinesLocked(now)) return {PairingTurn::TooManyDeclines, base::Signal()};
  base::Signal finished;
  pending.emplace(target, finished);
  return {PairingTurn::Started, finished};
}

void trustedSites::endPairing(const std::string& target, base::Signal finished) {
  {
    std::lock_guard lock(mu);
    pending.erase(target);
  }
  // Closed after the entry is gone, so a woken request that asks again cannot join the finished
  // pairing.
  finished.close();
}

void trustedSites::decline(const std::string& target, std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(mu);
  declined[target] = until;
  // Repeated declines of one site each count here, while the map keeps just the latest end.
  declineEnds.push_back(until);
}

bool trustedSites::tooManyDeclines(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu);
  return tooManyDeclinesLocked(now);
}

bool trustedSites::tooManyDeclinesLocked(std::chrono::steady_clock::time_point now) {
  // The caller must hold `mu`. With declines ending at minutes 10, 12 and 15, minute 10 drops the
  // first and leaves 2, below the limit of 3.
  std::erase_if(declineEnds, [&](auto end) { return end <= now; });
  return declineEnds.size() >= kDeclineLimit;
}

}  // namespace connectbridge
