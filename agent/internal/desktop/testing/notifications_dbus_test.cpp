// Transfer notifications as a notification server on the session bus receives them, and clicks
// the server reports back. Run by run-dbus-test, each test under its own bus.
#include "agent/internal/desktop/notifications.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "agent/internal/base/files.h"
#include "agent/internal/connectbridge/bridge_test_support.h"
#include "agent/internal/desktop/testing/dbus_tools.h"
#include "agent/internal/desktop/testing/fake_engine.h"

namespace desktop {
namespace {

using connectbridge::TransferSummary;
using testsupport::eventually;

// Builds a row whose file name ends its path; the tests expect that name as the body of a single
// transfer's notification. With a batch id the row joins a batch labelled "Holiday" of three
// members, however many rows the list really holds.
TransferSummary upload(std::string id, std::string state, std::string name, std::string batch = {}) {
  TransferSummary row = testing::row(std::move(id), std::move(state));
  row.path = "/shared/" + name;
  if (!batch.empty()) {
    row.batchId = std::move(batch);
    row.batchLabel = "Holiday";
    row.batchTotal = 3;
  }
  return row;
}

class NotificationsOverDBus : public ::testing::Test {
 protected:
  void startServer() {
    // The stub is given the path of the same file that notified() reads back.
    server = std::make_unique<testing::StubService>("notification_server_stub.py", std::vector{record});
  }

  // The transfer moves: the list changes first, then the engine tells its observer.
  void move(const std::string& id, const std::string& from, const std::string& to,
            std::vector<TransferSummary> rowsAfter) {
    engine.setTransfers(std::move(rowsAfter));
    observer({id, from, to, ""});
  }

  // Parses the whole record afresh on each call, one JSON object per line, in the order written. A
  // file that cannot be read counts as no notifications, so a test can poll this before the server
  // has recorded its first call.
  std::vector<boost::json::object> notified() {
    std::vector<boost::json::object> calls;
    const auto text = base::readFile(record);
    if (!text) return calls;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      calls.push_back(boost::json::parse(rest.substr(0, end)).as_object());
      // Steps past the newline: for "{}\n" `end` is 2, so 3 characters go. A last line without a
      // newline gives npos; substr has then taken the rest, and removing all of it ends the loop.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return calls;
  }

  std::vector<NotificationTarget> clicks() {
    // The notifier's callback takes the same lock to append, so callers get a consistent copy.
    std::lock_guard lock(mu);
    return clicked;
  }

  testsupport::TempDir dir;
  std::string record = dir.path() + "/notify-calls.jsonl";
  std::unique_ptr<testing::StubService> server;
  testing::FakeEngine engine;
  std::shared_ptr<connectbridge::testing::CapturedLog> log = std::make_shared<connectbridge::testing::CapturedLog>();
  connectlog::Logger logger{log, std::make_shared<connectlog::LevelVar>()};
  std::mutex mu;
  std::vector<NotificationTarget> clicked;
  // Declared after the engine, logger, lock and list it uses, so it is built after them and
  // destroyed before them.
  TransferNotifier notifier{engine, logger,
                            [this](const NotificationTarget& target) {
                              std::lock_guard lock(mu);
                              clicked.push_back(target);
                            },
                            "/run/icon.png"};
  connectbridge::TransitionObserver observer = notifier.observer();
};

TEST_F(NotificationsOverDBus, ABatchGivesOneNotificationWhoseClickReachesTheCallback) {
  startServer();
  std::vector<TransferSummary> rows = {upload("m1", "transferring", "a.jpg", "b1"),
                                       upload("m2", "transferring", "b.jpg", "b1"),
                                       upload("m3", "queued", "c.jpg", "b1"), upload("s", "transferring", "s.pdf")};
  // Each member ends in a step of its own, with the list already showing it completed. After the
  // first and second step at least one member is still unfinished, so only the third step can
  // complete the batch.
  for (int member = 0; member < 3; ++member) {
    rows[member].state = "completed";
    move(rows[member].transferId, "transferring", "completed", rows);
  }
  // A single transfer after the batch: once its notification is in, the batch's would be too.
  rows[3].state = "completed";
  move("s", "transferring", "completed", rows);
  // Waits for two or more, then asserts exactly two: a notification for a batch member alone would
  // show up as an extra call.
  ASSERT_TRUE(eventually([&] { return notified().size() >= 2; }));

  const auto calls = notified();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at("app"), "Quorin Rededez");
  EXPECT_EQ(calls[0].at("icon"), "/run/icon.png");
  EXPECT_EQ(calls[0].at("summary"), "Upload complete");
  EXPECT_EQ(calls[0].at("body"), "Holiday: 3 files uploaded");
  EXPECT_EQ(calls[0].at("actions"), (boost::json::array{"default", "View transfers"}));
  EXPECT_EQ(calls[1].at("summary"), "Upload complete");
  EXPECT_EQ(calls[1].at("body"), "s.pdf");

  // Has the stub report a click on the batch's notification, using the id it recorded for that
  // call and the action key "default" checked above.
  const auto invoked = testing::gdbusCall(
      {"--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications", "--method",
       "org.tamlo.test.NotificationServer.Invoke", std::to_string(calls[0].at("id").as_int64()), "default"});
  ASSERT_EQ(invoked.status, 0) << invoked.err;
  ASSERT_TRUE(eventually([&] { return !clicks().empty(); }));
  // The target names the batch, not the member that happened to finish last.
  EXPECT_EQ(clicks(), (std::vector<NotificationTarget>{{"batch", "b1"}}));
}

TEST_F(NotificationsOverDBus, NothingIsShownWhileThePreferenceIsOff) {
  startServer();
  auto preferences = connectprefs::Default();
  preferences.transferStatusNotifications = false;
  engine.setPreferences(preferences);
  move("quiet", "transferring", "failed", {upload("quiet", "failed", "quiet.pdf")});
  // The notifier reads the preference when it has something to show.
  ASSERT_TRUE(eventually([&] { return engine.preferenceReads() == 1; }));

  // Switched on only after the notifier has read the off value for "quiet"; any sooner, that
  // failure could be shown as well.
  preferences.transferStatusNotifications = true;
  engine.setPreferences(preferences);
  move("loud", "transferring", "completed",
       {upload("quiet", "failed", "quiet.pdf"), upload("loud", "completed", "loud.pdf")});
  ASSERT_TRUE(eventually([&] { return !notified().empty(); }));
  const auto calls = notified();
  // The one call is for "loud": the notification held back earlier is dropped, not kept until the
  // preference returns.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("body"), "loud.pdf");
}

TEST_F(NotificationsOverDBus, NoServerIsNoErrorAndAServerThatComesLaterIsUsed) {
  move("a", "transferring", "completed", {upload("a", "completed", "a.pdf")});
  // Waiting for the message makes sure "a" was dealt with while no server was on the bus.
  ASSERT_TRUE(eventually([&] { return log->text().find(kNoNotificationServerMessage) != std::string::npos; }));
  move("b", "transferring", "failed", {upload("a", "completed", "a.pdf"), upload("b", "failed", "b.pdf")});

  startServer();
  move("c", "transferring", "completed",
       {upload("a", "completed", "a.pdf"), upload("b", "failed", "b.pdf"), upload("c", "completed", "c.pdf")});
  ASSERT_TRUE(eventually([&] { return !notified().empty(); }));
  const auto calls = notified();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("body"), "c.pdf");
  const std::string text = log->text();
  // The first and last positions agree only when the message is logged once, although two
  // transfers ended without a server; the wait above rules out both being npos.
  EXPECT_EQ(text.find(kNoNotificationServerMessage), text.rfind(kNoNotificationServerMessage)) << text;
  EXPECT_EQ(text.find("could not show a notification"), std::string::npos) << text;
  // The raw string stops partway through the message, so this checks the level and the opening
  // words: a missing server is information, not an error.
  EXPECT_NE(text.find(R"("level":"INFO","msg":"Quorin Rededez found no notification server)"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace desktop
