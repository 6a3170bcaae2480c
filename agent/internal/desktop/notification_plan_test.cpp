/*
 * Plays rounds of transitions and transfer lists to a planner and compares what it returns, word
 * for word, with the expected notifications. Small builders make the rows and transitions, and a
 * table of scenarios strings them into rounds. The rounds of one scenario share a planner, so a
 * later round depends on what the earlier ones left behind: rows seen before, and groups already
 * dealt with. Many rounds expect nothing, which checks that the planner keeps quiet while a batch
 * is unfinished or after its end was told.
 */
#include "agent/internal/desktop/notification_plan.h"

#include <gtest/gtest.h>

#include "agent/internal/desktop/testing/fake_engine.h"

namespace desktop {
namespace {

using connectbridge::TransferSummary;
using connectbridge::TransferTransition;

// The name goes in as the last part of a longer path, while the expected texts hold only that last
// part. This covers the shortening of the path as well.
TransferSummary file(std::string id, std::string state, std::string operation, std::string name) {
  TransferSummary row = testing::row(std::move(id), std::move(state), std::move(operation));
  row.path = "/remote/folder/" + name;
  return row;
}

// A row of the one batch "b1", named after its id: "m1" gets a path ending in "m1.jpg". By default
// it declares 3 members, so a scenario with fewer rows must pass its own total or the batch keeps
// waiting.
TransferSummary member(std::string id, std::string state, std::string operation = "upload",
                       std::string label = "Holiday", std::int64_t declared = 3) {
  // The id is copied here, not moved, because the last argument of the same call reads it again
  // and the order in which arguments are evaluated is not fixed.
  TransferSummary row = file(id, std::move(state), std::move(operation), id + ".jpg");
  row.batchId = "b1";
  row.batchLabel = std::move(label);
  // Independent of how many rows a scenario lists: two rows declaring 3 stand for a batch still
  // being filled.
  row.batchTotal = declared;
  return row;
}

// The planner acts on the id, the new state and the error; the old state is there to make the
// scenarios readable.
TransferTransition moved(std::string id, std::string from, std::string to, std::string error = {}) {
  return {std::move(id), std::move(from), std::move(to), std::move(error)};
}

// One call of update with its result. The table fills these fields by position, so their order
// must stay: what was heard, the list as read afterwards, and what is to be shown, in the order it
// is returned.
struct Round {
  std::vector<TransferTransition> transitions;
  std::vector<TransferSummary> rows;
  std::vector<TransferNotification> expected;
};

struct Scenario {
  std::string name;
  std::vector<Round> rounds;
};

// Each scenario is a name and its rounds, read from top to bottom. Take the list that drops
// successful rows: its first round lists "a", "m1" and "m2" as transferring, and its second lists
// nothing. The planner then applies the completed states to the rows it kept, finds 2 members for
// the 2 declared, and still names the file and the batch. The lone transfer comes first because
// its transition was heard first.
TEST(NotificationPlanner, NotifiesOnceForEachTransferOrWholeBatchThatEnds) {
  const Scenario scenarios[] = {
      {"an upload completes",
       {{{moved("a", "idle", "transferring")}, {file("a", "transferring", "upload", "report.pdf")}, {}},
        {{moved("a", "transferring", "completed")},
         {file("a", "completed", "upload", "report.pdf")},
         {{"Upload complete", "report.pdf", {"transfer", "a"}}}}}},
      {"a download fails, with the status's error",
       {{{moved("d", "transferring", "failed", "connection reset")},
         {[] {
           // The path ends in another name than the file name set next, which proves that the file
           // name wins. The row is built in a lambda called on the spot because the builder takes
           // neither a file name nor an error.
           auto row = file("d", "failed", "download", "ignored.jpg");
           row.fileName = "photo.jpg";
           // The text takes the error from this listed row; the one in the transition is used only
           // when the list no longer shows the transfer.
           row.error = "connection reset";
           return row;
         }()},
         {{"Download failed", "photo.jpg: connection reset", {"transfer", "d"}}}}}},
      {"a cancelled transfer says nothing",
       {{{moved("a", "transferring", "cancelled")}, {file("a", "cancelled", "upload", "report.pdf")}, {}}}},
      {"a batch speaks once, when its last member ends",
       {{{moved("m1", "transferring", "completed")},
         {member("m1", "completed"), member("m2", "transferring"), member("m3", "queued")},
         {}},
        {{moved("m2", "transferring", "completed")},
         {member("m1", "completed"), member("m2", "completed"), member("m3", "transferring")},
         {}},
        {{moved("m3", "transferring", "completed")},
         {member("m1", "completed"), member("m2", "completed"), member("m3", "completed")},
         {{"Upload complete", "Holiday: 3 files uploaded", {"batch", "b1"}}}},
        // The list goes on showing the batch: nothing more.
        {{}, {member("m1", "completed"), member("m2", "completed"), member("m3", "completed")}, {}}}},
      {"a batch with a failure counts every outcome",
       {{{moved("m1", "transferring", "failed"), moved("m2", "transferring", "completed"),
          moved("m3", "queued", "cancelled")},
         {member("m1", "failed"), member("m2", "completed"), member("m3", "cancelled")},
         {{"Upload failed", "Holiday: 1 of 3 files failed, 1 uploaded, 1 cancelled", {"batch", "b1"}}}}}},
      {"a batch partly cancelled",
       {{{moved("m1", "transferring", "completed"), moved("m2", "transferring", "completed"),
          moved("m3", "queued", "cancelled")},
         {member("m1", "completed", "download"), member("m2", "completed", "download"),
          member("m3", "cancelled", "download")},
         {{"Download complete", "Holiday: 2 of 3 files downloaded, 1 cancelled", {"batch", "b1"}}}}}},
      {"a batch cancelled whole says nothing",
       {{{moved("m1", "transferring", "cancelled"), moved("m2", "queued", "cancelled")},
         {member("m1", "cancelled", "upload", "Holiday", 2), member("m2", "cancelled", "upload", "Holiday", 2)},
         {}}}},
      {"a batch of mixed operations and no label",
       {{{moved("m1", "transferring", "completed"), moved("m2", "transferring", "completed")},
         {member("m1", "completed", "upload", "", 2), member("m2", "completed", "download", "", 2)},
         {{"Transfer complete", "2 files transferred", {"batch", "b1"}}}}}},
      {"a batch still growing waits for the members it declares",
       {{{moved("m1", "transferring", "completed"), moved("m2", "transferring", "completed")},
         {member("m1", "completed"), member("m2", "completed")},
         {}},
        {{moved("m3", "starting", "completed")},
         {member("m1", "completed"), member("m2", "completed"), member("m3", "completed")},
         {{"Upload complete", "Holiday: 3 files uploaded", {"batch", "b1"}}}}}},
      {"a list that drops successful rows: the rows seen before still name them",
       {{{moved("a", "idle", "transferring"), moved("m1", "queued", "transferring")},
         {file("a", "transferring", "upload", "report.pdf"), member("m1", "transferring", "upload", "Holiday", 2),
          member("m2", "transferring", "upload", "Holiday", 2)},
         {}},
        {{moved("a", "transferring", "completed"), moved("m1", "transferring", "completed"),
          moved("m2", "transferring", "completed")},
         {},
         {{"Upload complete", "report.pdf", {"transfer", "a"}},
          {"Upload complete", "Holiday: 2 files uploaded", {"batch", "b1"}}}}}},
      {"transfers the list never showed",
       {{{moved("x", "transferring", "completed")},
         {},
         {{"Transfer complete", "A transfer finished", {"transfer", "x"}}}},
        {{moved("y", "transferring", "completed"), moved("z", "transferring", "completed"),
          moved("w", "queued", "cancelled")},
         {},
         {{"Transfer complete", "2 transfers finished", {}}}},
        {{moved("u", "transferring", "failed"), moved("v", "transferring", "completed")},
         {},
         {{"Transfer failed", "1 of 2 transfers failed", {}}}},
        {{moved("t", "transferring", "failed")}, {}, {{"Transfer failed", "A transfer failed", {"transfer", "t"}}}}}},
      {"a transfer that starts over speaks again when it ends again",
       {{{moved("a", "transferring", "failed", "disk full")},
         {[] {
           // After this failure is told, the next round moves "a" from failed to cancelled. That
           // is one end following another with no start between, so the settled group stays
           // silent. Transfer "b" does start again after its first end, which reopens its group
           // and lets it speak twice.
           auto row = file("a", "failed", "download", "movie.mkv");
           row.error = "disk full";
           return row;
         }()},
         {{"Download failed", "movie.mkv: disk full", {"transfer", "a"}}}},
        {{moved("a", "failed", "cancelled")}, {file("a", "cancelled", "download", "movie.mkv")}, {}},
        {{moved("b", "failed", "starting"), moved("b", "starting", "completed")},
         {file("b", "completed", "download", "other.mkv")},
         {{"Download complete", "other.mkv", {"transfer", "b"}}}},
        {{moved("b", "completed", "starting")}, {file("b", "starting", "download", "other.mkv")}, {}},
        {{moved("b", "starting", "completed")},
         {file("b", "completed", "download", "other.mkv")},
         {{"Download complete", "other.mkv", {"transfer", "b"}}}}}},
      {"an end undone before the list was read waits for the next end",
       {{{moved("a", "transferring", "failed"), moved("a", "failed", "starting")},
         {file("a", "starting", "upload", "report.pdf")},
         {}},
        {{moved("a", "starting", "completed")},
         {file("a", "completed", "upload", "report.pdf")},
         {{"Upload complete", "report.pdf", {"transfer", "a"}}}}}},
      {"finished rows already in the list at start say nothing",
       {{{}, {file("old", "completed", "upload", "old.pdf"), member("m1", "failed", "upload", "Holiday", 1)}, {}}}},
  };
  for (const Scenario& scenario : scenarios) {
    // A fresh planner for each scenario, kept for all its rounds: nothing leaks between scenarios,
    // while the memory from round to round is what they test.
    NotificationPlanner planner;
    int index = 0;
    for (const Round& round : scenario.rounds) {
      const auto shown = planner.update(round.transitions, round.rows);
      // Stops the test on a wrong count, because the loop below indexes the expected list by the
      // size of the shown one.
      ASSERT_EQ(shown.size(), round.expected.size()) << scenario.name << ", round " << index;
      for (std::size_t i = 0; i < shown.size(); ++i) {
        // Compared field by field, so that a failure points at the part that differs and the
        // others are still checked.
        EXPECT_EQ(shown[i].summary, round.expected[i].summary) << scenario.name << ", round " << index;
        EXPECT_EQ(shown[i].body, round.expected[i].body) << scenario.name << ", round " << index;
        EXPECT_EQ(shown[i].target, round.expected[i].target) << scenario.name << ", round " << index;
      }
      ++index;
    }
  }
}

}  // namespace
}  // namespace desktop
