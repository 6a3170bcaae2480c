/*
 * Checks the tooltip text against fixed transfer lists, then runs the refresh loop against a fake
 * engine. One loop test runs it on a second thread with a 1 ms interval and changes the list
 * meanwhile; the other closes the signal first and runs it on the test's own thread. In the
 * threaded test a mutex guards the collected texts until the loop has been joined.
 */
#include "agent/internal/desktop/tray_tooltip.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/internal/desktop/testing/fake_engine.h"
#include "tests/support/process.h"

namespace desktop {
namespace {

using testing::row;

std::vector<connectbridge::TransferSummary> rowsIn(std::initializer_list<std::string> states) {
  std::vector<connectbridge::TransferSummary> rows;
  // Ids follow the position, since the size is read before the push: t0, t1 and so on.
  for (const auto& state : states) rows.push_back(row("t" + std::to_string(rows.size()), state));
  return rows;
}

TEST(TrayTooltip, CountsTheRowsInActiveStates) {
  const struct {
    std::vector<connectbridge::TransferSummary> rows;
    std::string tooltip;
  } cases[] = {
      {rowsIn({"transferring", "queued"}), "Quorin Rededez - 2 active transfers"},
      {rowsIn({"idle"}), "Quorin Rededez - 1 active transfer"},
      {rowsIn({"completed", "failed", "cancelled"}), "Quorin Rededez"},
      {{}, "Quorin Rededez"},
      {rowsIn({"idle", "queued", "retrying", "starting", "transferring", "paused", "completed", "failed"}),
       "Quorin Rededez - 6 active transfers"},
      // Each row counts once; a state outside the set does not count.
      {rowsIn({"queued", "queued", "queued", "queued", "queued", "queued", "queued", "queued", "queued", "queued",
               "queued", "unknown"}),
       "Quorin Rededez - 11 active transfers"},
  };
  for (const auto& c : cases) EXPECT_EQ(trayTooltip(c.rows), c.tooltip);
}

TEST(TrayTooltip, LoopHandsOverTheTextUntilStopped) {
  testing::FakeEngine engine;
  engine.setTransfers(rowsIn({"transferring", "queued"}));
  base::Signal stop;
  std::mutex mu;
  std::vector<std::string> texts;
  std::thread loop([&] {
    runTrayTooltipLoop(
        engine, stop,
        [&](const std::string& text) {
          std::lock_guard lock(mu);
          texts.push_back(text);
        },
        std::chrono::milliseconds(1));
  });
  // Wait for a first text before changing the list; otherwise the loop's first listing could
  // already be the completed row, and the check of the front text would fail.
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(mu);
    return !texts.empty();
  }));
  engine.setTransfers(rowsIn({"completed"}));
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lock(mu);
    return texts.back() == "Quorin Rededez";
  }));
  stop.close();
  loop.join();
  // The loop's thread has ended, so the texts can be read without the lock.
  EXPECT_EQ(texts.front(), "Quorin Rededez - 2 active transfers");
}

TEST(TrayTooltip, LoopStoppedBeforeItsFirstTickListsNothing) {
  testing::FakeEngine engine;
  base::Signal stop;
  stop.close();
  int calls = 0;
  runTrayTooltipLoop(engine, stop, [&](const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(engine.listings(), 0);
}

}  // namespace
}  // namespace desktop
