/*
 * Checks the quit decision with callbacks that count and answer in place of a real dialog and
 * shutdown. One test walks a table of in-flight counts and answers and looks for the matching line
 * in the captured log. The other holds a dialog open on a second thread and sends a further
 * request meanwhile.
 */
#include "agent/internal/desktop/quit_requester.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "agent/internal/connectbridge/bridge_test_support.h"

namespace desktop {
namespace {

// The callbacks capture this fixture's address, so it must outlive the requester it hands out.
struct Fixture {
  std::shared_ptr<connectbridge::testing::CapturedLog> log = std::make_shared<connectbridge::testing::CapturedLog>();
  connectlog::Logger logger{log, std::make_shared<connectlog::LevelVar>()};
  int inFlight = 0;
  int dialogs = 0;
  int shutdowns = 0;
  base::Result<bool> answer = true;

  QuitRequester requester() {
    // Returned straight from the constructor call: the atomic member makes the class neither
    // copyable nor movable, so a named local could not be returned.
    return QuitRequester([this] { return inFlight; },
                         [this](const std::string& title, const std::string& message, const std::string& yes,
                                const std::string& no) -> base::Result<bool> {
                           ++dialogs;
                           EXPECT_EQ(title, "A transfer is still running. Quit Quorin Rededez anyway?");
                           EXPECT_EQ(message, "Transfers that are running or waiting in the queue will stop.");
                           EXPECT_EQ(yes, "Quit");
                           EXPECT_EQ(no, "Cancel");
                           return answer;
                         },
                         [this] { ++shutdowns; }, logger);
  }
};

TEST(QuitRequester, AsksOnlyWithTransfersInProgressAndQuitsUnlessCancelled) {
  const struct {
    int inFlight;
    base::Result<bool> answer;
    int dialogs;
    int shutdowns;
    std::string logged;
  } cases[] = {
      {0, true, 0, 1, "Quorin Rededez quitting"},
      {2, true, 1, 1, "Quorin Rededez quitting"},
      {1, false, 1, 0, "Quorin Rededez quit cancelled by the user"},
      {1, base::fail("zenity: cannot open display"), 1, 1,
       "Quorin Rededez could not show the quit confirmation; quitting anyway"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row starts the counters and the log from nothing.
    Fixture f;
    f.inFlight = c.inFlight;
    f.answer = c.answer;
    f.requester().request("tray");
    EXPECT_EQ(f.dialogs, c.dialogs) << c.logged;
    EXPECT_EQ(f.shutdowns, c.shutdowns) << c.logged;
    EXPECT_NE(f.log->text().find(c.logged), std::string::npos) << f.log->text();
    EXPECT_NE(f.log->text().find("\"source\":\"tray\""), std::string::npos);
  }
}

TEST(QuitRequester, ASecondRequestWhileTheDialogIsOpenIsIgnored) {
  Fixture f;
  f.inFlight = 1;
  // Two latches fix the order: the second request is sent only once the first is inside the
  // dialog, and the dialog answers only after that request has come back.
  std::latch dialogOpen(1);
  std::latch answered(1);
  QuitRequester requester(
      [&] { return f.inFlight; },
      [&](const std::string&, const std::string&, const std::string&, const std::string&) -> base::Result<bool> {
        ++f.dialogs;
        dialogOpen.count_down();
        answered.wait();
        return false;
      },
      [&] { ++f.shutdowns; }, f.logger);
  std::thread first([&] { requester.request("keyboard"); });
  dialogOpen.wait();
  requester.request("keyboard");  // returns at once
  answered.count_down();
  first.join();
  EXPECT_EQ(f.dialogs, 1);
  EXPECT_EQ(f.shutdowns, 0);
  // Both latches are already at zero, so the dialog answers without blocking and this call can run
  // on the test's own thread.
  requester.request("keyboard");  // the guard is clear again
  EXPECT_EQ(f.dialogs, 2);
}

}  // namespace
}  // namespace desktop
