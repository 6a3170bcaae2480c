/*
 * Checks the trusted-sites file and the set built on it, using real files in temporary folders.
 * The file tests write JSON by hand, load it through the store or the set, and compare what is
 * kept and what is written back. The set tests cover approvals from several threads, a save that
 * fails, and the turns of a pairing, where times are passed in so nothing has to wait.
 */
#include "agent/internal/connectbridge/trusted_sites.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"

namespace connectbridge {
namespace {

site mustParse(std::string_view text) { return parseSite(text).value(); }

TEST(FileTrustedSiteStore, SkipsBadEntriesAndRewritesWithoutThem) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/nested/trusted-sites.json";
  auto store = std::make_shared<FileTrustedSiteStore>(path);
  EXPECT_TRUE(store->LoadTrustedSites().value().empty());  // no file yet

  // The stream below does not create folders, so this one is made first.
  base::makeDirectories(dir.path() + "/nested", 0700).value();
  // Out of order, with one text that is no site and one unknown key; loading tolerates all three.
  std::ofstream(path) << R"({"sites": ["https://b.example.com", "not a site", "https://a.example.com"], "extra": 1})";
  trustedSites set(store);
  EXPECT_EQ(set.list(), (std::vector<std::string>{"https://b.example.com", "https://a.example.com"}));
  // An approved site covers the hosts below it but not its parent domain.
  EXPECT_TRUE(set.allows("https://portal.a.example.com"));
  EXPECT_FALSE(set.allows("https://example.com"));

  ASSERT_TRUE(set.add(mustParse("https://c.example.com")));
  // The save writes the set and not the old file, so the bad entry and the extra key are gone and
  // the sites are sorted.
  EXPECT_EQ(base::readFile(path).value(),
            "{\n  \"sites\": [\n    \"https://a.example.com\",\n    \"https://b.example.com\",\n"
            "    \"https://c.example.com\"\n  ]\n}");
  EXPECT_EQ(set.list().back(), "https://c.example.com");  // memory keeps the order of approval
}

TEST(FileTrustedSiteStore, RefusesFilesOfTheWrongShape) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/trusted-sites.json";
  for (const char* text : {"{", "{\"sites\": \"https://a.example.com\"}", "[]"}) {
    std::ofstream(path) << text;
    auto loaded = FileTrustedSiteStore(path).LoadTrustedSites();
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().message().starts_with("read " + path + ": ")) << loaded.error().message();
    // The same file that fails to load directly gives an empty set here instead of an error.
    EXPECT_TRUE(trustedSites(std::make_shared<FileTrustedSiteStore>(path)).list().empty());
  }
  std::ofstream(path) << R"({"sites": null})";
  EXPECT_TRUE(FileTrustedSiteStore(path).LoadTrustedSites().value().empty());
}

TEST(TrustedSites, ApprovalsThatFinishTogetherLeaveTheFullerList) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/trusted-sites.json";
  trustedSites set(std::make_shared<FileTrustedSiteStore>(path));
  std::vector<std::thread> approvals;
  for (int i = 0; i < 8; ++i) {
    approvals.emplace_back([&, i] { ASSERT_TRUE(set.add(mustParse("https://s" + std::to_string(i) + ".example.com"))); });
  }
  for (auto& approval : approvals) approval.join();
  auto stored = FileTrustedSiteStore(path).LoadTrustedSites().value();
  // Each approval enters the set before it waits to save, so whichever saves last sees all eight.
  EXPECT_EQ(stored.size(), 8u);
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
}

TEST(TrustedSites, AFailingSaveKeepsTheApprovalForThisRun) {
  testsupport::TempDir dir;
  // A plain file stands where the folder should be, so the folder cannot be made and the save
  // fails.
  std::ofstream(dir.path() + "/file") << "in the way";
  trustedSites set(std::make_shared<FileTrustedSiteStore>(dir.path() + "/file/trusted-sites.json"));
  EXPECT_FALSE(set.add(mustParse("https://a.example.com")));
  EXPECT_TRUE(set.allows("https://a.example.com"));
}

TEST(TrustedSites, PairingTurnsAndDeclines) {
  trustedSites set(nullptr);
  const auto now = std::chrono::steady_clock::now();
  auto first = set.beginPairing("https://a.example.com", now);
  EXPECT_EQ(first.turn, trustedSites::PairingTurn::Started);
  auto second = set.beginPairing("https://a.example.com", now);
  EXPECT_EQ(second.turn, trustedSites::PairingTurn::Joined);
  EXPECT_EQ(set.beginPairing("https://b.example.com", now).turn, trustedSites::PairingTurn::Started);
  // Declined before the pairing ends, so a request woken by the end already finds the refusal.
  set.decline("https://a.example.com", now + std::chrono::minutes(10));
  set.endPairing("https://a.example.com", first.finished);
  EXPECT_TRUE(second.finished.closed());  // the joined request wakes
  // The decline lasts 10 minutes: minute 9 is still refused and minute 11 starts afresh. One
  // decline is below the limit of 3, so that limit plays no part.
  EXPECT_EQ(set.beginPairing("https://a.example.com", now + std::chrono::minutes(9)).turn,
            trustedSites::PairingTurn::Declined);
  EXPECT_EQ(set.beginPairing("https://a.example.com", now + std::chrono::minutes(11)).turn,
            trustedSites::PairingTurn::Started);
}

}  // namespace
}  // namespace connectbridge
