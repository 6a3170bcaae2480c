// The rules of the history list on plain rows: which rows the "onSuccess" cleanup keeps and where
// the entry limit cuts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/connectbridge/history.h"

namespace connectbridge {
namespace {

// Checks the two history rules on hand-made rows, without a registry or sessions. The helpers
// build a row from the few fields the rules read and reduce a list to its transfer ids, so that
// each expectation covers both which rows remain and their order. The cleanup cases run through
// both overloads of withoutSuccessful, and the limit is tried with its default and with a small
// value.
TransferSummary row(std::string id, std::string_view state, std::string batch = "", std::int64_t declared = 0) {
  return {.transferId = std::move(id), .state = std::string(state), .batchId = std::move(batch), .batchTotal = declared};
}

std::vector<std::string> ids(const std::vector<TransferSummary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.transferId);
  return out;
}

std::vector<std::string> ids(const HistoryList& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r->transferId);
  return out;
}

TEST(WithoutSuccessful, DropsOnlyWhatWhollySucceeded) {
  // In the case with x between the rows of b, the totals 3, 3 and 0 give 3 declared, 3 listed and
  // 3 completed, so b leaves and only x stays.
  const struct {
    std::string name;
    std::vector<TransferSummary> rows;
    std::vector<std::string> kept;
  } cases[] = {
      {"nothing", {}, {}},
      {"single transfers",
       {row("done", kStateCompleted), row("broken", kStateFailed), row("stopped", kStateCancelled),
        row("moving", kStateTransferring)},
       {"broken", "stopped", "moving"}},
      {"a batch that declares more files than are listed stays",
       {row("b1", kStateCompleted, "b", 3), row("b2", kStateCompleted, "b", 3)},
       {"b1", "b2"}},
      {"the declared files all listed and completed leave, wherever they are",
       {row("b1", kStateCompleted, "b", 3), row("x", kStateFailed), row("b2", kStateCompleted, "b", 3),
        row("b3", kStateCompleted, "b", 0)},
       {"x"}},
      {"one member not completed keeps the whole batch",
       {row("b1", kStateCompleted, "b", 2), row("b2", kStateFailed, "b", 2)},
       {"b1", "b2"}},
      {"a batch without a declared total leaves once its listed rows completed",
       {row("b1", kStateCompleted, "b"), row("c1", kStateCompleted, "c"), row("c2", kStateQueued, "c")},
       {"c1", "c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are passed by value, so the moves inside work on a copy and the table is still
    // intact for the shared list below.
    EXPECT_EQ(ids(withoutSuccessful(c.rows)), c.kept);
    HistoryList shared;
    for (const auto& r : c.rows) shared.push_back(std::make_shared<const TransferSummary>(r));
    EXPECT_EQ(ids(withoutSuccessful(shared)), c.kept);
  }
}

TEST(LimitHistory, KeepsTwoHundredEntriesCountingABatchOnce) {
  // Newest first: one single transfer, a batch of 50 files whose rows are spread among 198 older
  // single transfers, then the oldest ones that must go.
  HistoryList rows;
  const auto add = [&rows](std::string id, std::string batch = "") {
    // All rows are completed, yet none is dropped for it: limitHistory looks at batch ids, not at
    // states.
    rows.push_back(std::make_shared<const TransferSummary>(row(std::move(id), kStateCompleted, std::move(batch))));
  };
  add("newest");
  for (int i = 0; i < 198; ++i) {
    add("single-" + std::to_string(i));
    // The first member comes right after single-0 and takes entry 3; the other 49 add rows but no
    // entries.
    if (i < 50) add("member-" + std::to_string(i), "batch");
  }
  // That makes 1 + 198 + 50 = 249 rows but 1 + 198 + 1 = 200 entries, exactly the default limit.
  // The next single transfer would be entry 201.
  const std::size_t withinLimit = rows.size();
  add("oldest");
  add("late-member", "batch");  // an older row of a batch already counted goes too
  add("older-still");

  limitHistory(rows);
  // Stops the test on a wrong size, so front() and back() are not called on a list that came out
  // empty.
  ASSERT_EQ(rows.size(), withinLimit);
  EXPECT_EQ(rows.front()->transferId, "newest");
  EXPECT_EQ(rows.back()->transferId, "single-197");

  HistoryList few;
  for (const auto& [id, batch] : {std::pair{"member-a", "b"}, {"single", ""}, {"member-b", "b"}, {"older", ""}}) {
    few.push_back(std::make_shared<const TransferSummary>(row(id, kStateFailed, batch)));
  }
  // Here member-a is entry 1, single is entry 2, member-b belongs to a counted batch, and older
  // would be entry 3, so three rows remain under a limit of 2.
  limitHistory(few, 2);
  EXPECT_EQ(ids(few), (std::vector<std::string>{"member-a", "single", "member-b"}));
}

}  // namespace
}  // namespace connectbridge
