/*
 * Checks the two helpers that need no engine or network: which transfer states count as in
 * progress, and which site is asked.
 */
#include "agent/cmd/tamlo-connect/updates.h"

#include <gtest/gtest.h>

namespace tamlo {
namespace {

TEST(Updates, OnlyTransfersThatMoveOrWaitToMoveHoldAnUpdateBack) {
  const auto rows = [](std::vector<std::string> states) {
    std::vector<connectbridge::TransferSummary> list;
    for (auto& state : states) list.push_back({.state = std::move(state)});
    return list;
  };
  for (const char* state : {"starting", "transferring", "paused", "queued", "retrying"}) {
    // The busy transfer sits between two resting ones, so looking at just the first or last row
    // would fail.
    EXPECT_TRUE(anyTransferInProgress(rows({"completed", state, "idle"}))) << state;
  }
  EXPECT_FALSE(anyTransferInProgress(rows({"idle", "completed", "failed", "cancelled"})));
  EXPECT_FALSE(anyTransferInProgress({}));
}

TEST(Updates, TheOriginIsTheConfiguredOneElseTheLastTrustedSite) {
  EXPECT_EQ(updateOrigin("https://portal.example.com", {"https://a.example"}), "https://portal.example.com");
  // A blank origin, not just an empty one, falls through to the list.
  EXPECT_EQ(updateOrigin("  ", {"https://a.example", "https://b.example"}), "https://b.example");
  EXPECT_EQ(updateOrigin("", {}), "");
}

}  // namespace
}  // namespace tamlo
