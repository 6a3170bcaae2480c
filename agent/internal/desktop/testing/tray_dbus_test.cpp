// The tray item as a StatusNotifierWatcher and a menu host see it on the session bus, read and
// clicked with gdbus. Run by run-dbus-test, each test under its own X server and bus.
#include "agent/internal/desktop/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/connectbridge/bridge_test_support.h"
#include "agent/internal/desktop/testing/dbus_tools.h"
#include "agent/internal/desktop/testing/fake_engine.h"
#include "agent/internal/desktop/testing/gtk_thread.h"
#include "agent/internal/desktop/tray_icon.h"
#include "agent/internal/desktop/tray_tooltip.h"

namespace desktop {
namespace {

using testing::gdbusCall;
using testing::getProperty;
using testing::MenuEntry;
using testing::onToolkitThread;
using testsupport::eventually;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Counts overlapping matches too, because each search resumes one character after the last hit:
// "aa" is found twice in "aaa".
size_t occurrences(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Drives a real tray from the test thread: the tray lives on the toolkit's thread and is read and
// clicked through gdbus. Order matters: createTray first, then findItem, which fills `bus`, `item`
// and `menu` for property, layout and click. The counters are atomic because the menu's tasks
// change them while the test thread polls them.
class TrayOverDBus : public ::testing::Test {
 protected:
  ~TrayOverDBus() override {
    // Frees a confirmation still waiting, which would otherwise hold up the tray's teardown until
    // its limit. Setting a promise twice throws, so whoever releases earlier must leave a fresh
    // promise here. The tray then goes on the thread that made it.
    releaseConfirm.set_value();
    onToolkitThread([&] { tray.reset(); });
  }

  void createTray() {
    onToolkitThread([&] {
      auto made = Tray::create({"1.2.3", queues, requester,
                                [this] {
                                  ++updateChecks;
                                  return install::UpdateCheckResult{false, "1.2.3", "up-to-date", "You are up to date"};
                                }},
                               logger);
      // This assertion leaves only the lambda: after a failed create, `tray` stays null and
      // createTray still returns.
      ASSERT_TRUE(made) << made.error().message();
      tray = std::move(*made);
    });
  }

  // The item's bus name and object path, once the watcher lists it.
  void findItem() {
    std::string listed;
    // Registration happens some time after the tray is made, so a failed call and an empty list
    // both mean "not yet".
    ASSERT_TRUE(eventually([&] {
      auto items = getProperty("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
      if (items.status != 0) return false;
      auto names = testing::stringsIn(items.out);
      if (names.empty()) return false;
      listed = names.front();
      return true;
    }));
    // The watcher's entry is a bus name followed directly by an object path: ":1.7/item/x" splits
    // at the first slash into ":1.7" and "/item/x".
    const auto slash = listed.find('/');
    ASSERT_NE(slash, std::string::npos) << listed;
    bus = listed.substr(0, slash);
    item = listed.substr(slash);
    const auto menuPath = getProperty(bus, item, kItemInterface, "Menu");
    ASSERT_EQ(menuPath.status, 0) << menuPath.err;
    menu = testing::stringIn(menuPath.out);
    ASSERT_FALSE(menu.empty()) << menuPath.out;
  }

  // A failed read marks the test as failed but does not stop it. That holds inside eventually()
  // too, where a later good read does not undo the failure.
  std::string property(const std::string& name) {
    const auto value = getProperty(bus, item, kItemInterface, name);
    EXPECT_EQ(value.status, 0) << value.err;
    return testing::stringIn(value.out);
  }

  std::vector<MenuEntry> layout() {
    // Asks for the root (parent 0), the whole depth (-1) and all properties (an empty list). The
    // "--" keeps gdbus from taking -1 for an option.
    const auto answer = gdbusCall(
        {"--dest", bus, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    EXPECT_EQ(answer.status, 0) << answer.err;
    return testing::menuEntriesIn(answer.out);
  }

  // Reads a fresh layout on each call and compares whole labels. Without a match it records a
  // failure and returns -1, which click would still send.
  int idOf(const std::string& label) {
    for (const MenuEntry& entry : layout()) {
      if (entry.label == label) return entry.id;
    }
    ADD_FAILURE() << "no menu item " << label;
    return -1;
  }

  // Sends the event a menu host sends for a click. Status 0 says only that the call was answered,
  // so tests wait for the effect separately.
  testing::CommandResult click(const std::string& label) {
    return gdbusCall({"--dest", bus, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event", "--",
                      std::to_string(idOf(label)), "clicked", "<\"\">", "0"});
  }

  // With a transfer in flight, "Quit" asks for a confirmation, which stays up until answered.
  void clickQuitWhileATransferRuns() {
    createTray();
    ASSERT_NO_FATAL_FAILURE(findItem());
    // Set before the click, because the quit task asks for this number on another thread.
    inFlight = 1;
    ASSERT_EQ(click("Quit Quorin Rededez").status, 0);
    ASSERT_TRUE(eventually([&] { return confirmations == 1; }));
  }
  void confirmAndSeeTheShutdown() {
    releaseConfirm.set_value();
    // A waiting task is not affected by the swap: `confirmReleased` keeps the first promise's
    // state, which is already set. Any later confirmation would therefore return at once.
    releaseConfirm = std::promise<void>();  // the fixture releases again at its end
    ASSERT_TRUE(eventually([&] { return shutdowns == 1; }));
  }

  std::shared_ptr<connectbridge::testing::CapturedLog> log = std::make_shared<connectbridge::testing::CapturedLog>();
  std::shared_ptr<connectlog::Logger> logger =
      std::make_shared<connectlog::Logger>(log, std::make_shared<connectlog::LevelVar>());
  ShowQueues queues;
  std::atomic<int> updateChecks = 0;
  std::atomic<int> inFlight = 0;
  std::atomic<int> confirmations = 0;
  std::atomic<bool> confirmedOnToolkitThread = false;
  std::atomic<int> shutdowns = 0;
  std::promise<void> releaseConfirm;
  std::shared_future<void> confirmReleased = releaseConfirm.get_future().share();
  // The confirmation blocks until the test releases it, like a dialog nobody has answered, and
  // then answers yes. It is counted before it blocks, so a test can tell that it is up.
  std::shared_ptr<QuitRequester> requester = std::make_shared<QuitRequester>(
      [this] { return inFlight.load(); },
      [this](const std::string&, const std::string&, const std::string&, const std::string&) -> base::Result<bool> {
        ++confirmations;
        confirmedOnToolkitThread = testing::isToolkitThread();
        confirmReleased.wait();
        return true;
      },
      [this] { ++shutdowns; }, *logger);
  std::unique_ptr<Tray> tray;
  std::string bus, item, menu;
};

TEST_F(TrayOverDBus, MenuListsItsItemsInOrderWithTheVersionGreyedOut) {
  testing::StubService watcher("sni_watcher_stub.py", {});
  createTray();
  ASSERT_NO_FATAL_FAILURE(findItem());

  const auto entries = layout();
  // Label, enabled flag and type, in menu order. An ordinary item reports an empty type, and the
  // separator an empty label.
  const std::vector<std::tuple<std::string, bool, std::string>> expected = {
      {"Version 1.2.3", false, ""}, {"Check for update", true, ""}, {"View transfers", true, ""},
      {"Settings", true, ""},       {"", true, "separator"},        {"Quit Quorin Rededez", true, ""},
  };
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].label, std::get<0>(expected[i])) << i;
    EXPECT_EQ(entries[i].enabled, std::get<1>(expected[i])) << i;
    EXPECT_EQ(entries[i].type, std::get<2>(expected[i])) << i;
  }
  // This is true before the bus has answered as well, so the log check below adds that no missing
  // tray was reported.
  EXPECT_TRUE(tray->trayVisible());
  EXPECT_EQ(log->text().find(kNoTrayMessage), std::string::npos);
}

TEST_F(TrayOverDBus, ClickingTheVersionDoesNothing) {
  testing::StubService watcher("sni_watcher_stub.py", {});
  createTray();
  ASSERT_NO_FATAL_FAILURE(findItem());

  // The reply to a click on a disabled item is left open; what counts is that nothing follows from
  // it.
  click("Version 1.2.3");
  // Clicks are handled in order: once the next one has had its effect, the first has had its own.
  ASSERT_EQ(click("View transfers").status, 0);
  ASSERT_TRUE(eventually([&] { return queues.window.tryTake().has_value(); }));
  EXPECT_FALSE(queues.settings.tryTake());
  EXPECT_EQ(updateChecks, 0);
  EXPECT_EQ(shutdowns, 0);
  EXPECT_EQ(log->text().find("Quorin Rededez quitting"), std::string::npos);
}

TEST_F(TrayOverDBus, ViewTransfersSettingsAndCheckForUpdateDoTheirJobs) {
  testing::StubService watcher("sni_watcher_stub.py", {});
  createTray();
  ASSERT_NO_FATAL_FAILURE(findItem());

  ASSERT_EQ(click("Settings").status, 0);
  // tryTake removes the request it finds, so the checks after the next click see only what that
  // click posted.
  ASSERT_TRUE(eventually([&] { return queues.settings.tryTake().has_value(); }));
  EXPECT_FALSE(queues.window.tryTake());

  ASSERT_EQ(click("View transfers").status, 0);
  ASSERT_TRUE(eventually([&] { return queues.window.tryTake().has_value(); }));
  EXPECT_FALSE(queues.settings.tryTake());

  ASSERT_EQ(click("Check for update").status, 0);
  // The task logs after the check has returned, so once this line is there the counter is up to
  // date too.
  ASSERT_TRUE(eventually([&] { return log->text().find("update check finished") != std::string::npos; }));
  EXPECT_EQ(updateChecks, 1);
  EXPECT_NE(log->text().find(R"("msg":"Quorin Rededez update check finished","update_available":false,)"
                             R"("status":"up-to-date","message":"You are up to date")"),
            std::string::npos)
      << log->text();
}

TEST_F(TrayOverDBus, QuitAsksTheRequesterOnATaskOfItsOwn) {
  testing::StubService watcher("sni_watcher_stub.py", {});
  ASSERT_NO_FATAL_FAILURE(clickQuitWhileATransferRuns());
  // On the toolkit's thread the blocked confirmation would stop the main loop, and the layout call
  // below would get no answer.
  EXPECT_FALSE(confirmedOnToolkitThread);
  // The confirmation is still up, and the menu still answers.
  EXPECT_EQ(layout().size(), 6u);
  EXPECT_EQ(shutdowns, 0);

  ASSERT_NO_FATAL_FAILURE(confirmAndSeeTheShutdown());
  EXPECT_NE(log->text().find(R"("msg":"Quorin Rededez quitting","source":"tray")"), std::string::npos) << log->text();
}

TEST_F(TrayOverDBus, TeardownLetsGoOfAQuitConfirmationLeftOnScreen) {
  testing::StubService watcher("sni_watcher_stub.py", {});
  ASSERT_NO_FATAL_FAILURE(clickQuitWhileATransferRuns());

  // The confirmation would stay up for up to 120 seconds; the tray goes without waiting for it.
  onToolkitThread([&] { tray.reset(); });
  // The tray's destructor gave up after kTrayTeardownLimit, 2000 ms, with its one task still
  // blocked, which is the count of 1 in the log line. The fixture's own reset later finds `tray`
  // already empty.
  EXPECT_EQ(shutdowns, 0) << "the confirmation has not been answered";
  EXPECT_NE(log->text().find(R"("msg":"Quorin Rededez left a tray task to end by itself","tasks":1)"),
            std::string::npos)
      << log->text();

  // The task still ends properly once the user answers.
  ASSERT_NO_FATAL_FAILURE(confirmAndSeeTheShutdown());
}

TEST_F(TrayOverDBus, TitleAndLabelCarryTheTooltipFromTheTransferList) {
  testing::StubService watcher("sni_watcher_stub.py", {});
  createTray();
  ASSERT_NO_FATAL_FAILURE(findItem());
  EXPECT_EQ(property("Title"), "Quorin Rededez");
  EXPECT_EQ(property("XAyatanaLabel"), "Quorin Rededez");

  testing::FakeEngine engine;
  // The transferring and the queued row count as active and the failed one does not, which gives
  // the 2 expected below.
  engine.setTransfers({testing::row("a", "transferring"), testing::row("b", "queued"), testing::row("c", "failed")});
  base::Signal stop;
  // The loop needs a thread of its own because it runs until `stop` closes, while this thread
  // changes the list and reads the properties.
  std::thread loop([&] {
    runTrayTooltipLoop(
        engine, stop, [&](const std::string& text) { tray->setTooltip(text); }, std::chrono::milliseconds(20));
  });
  // EXPECT, not ASSERT, from here on: an early return would skip close and join, and destroying a
  // thread that is still joinable ends the program.
  EXPECT_TRUE(eventually([&] { return property("Title") == "Quorin Rededez - 2 active transfers"; }));
  // Needs no wait of its own, since title and label are set in the same main loop callback.
  EXPECT_EQ(property("XAyatanaLabel"), "Quorin Rededez - 2 active transfers");
  engine.setTransfers({testing::row("a", "completed")});
  EXPECT_TRUE(eventually([&] { return property("Title") == "Quorin Rededez"; }));
  stop.close();
  loop.join();
}

TEST_F(TrayOverDBus, IconIsTheCompiledInPictureWrittenToTheRuntimeFolder) {
  testing::StubService watcher("sni_watcher_stub.py", {});
  createTray();
  ASSERT_NO_FATAL_FAILURE(findItem());
  const std::string path = property("IconName");
  // Needs XDG_RUNTIME_DIR to be set: a string cannot be built from the null that getenv returns
  // otherwise.
  EXPECT_EQ(path, std::string(std::getenv("XDG_RUNTIME_DIR")) + "/tamlo-connect/tray-icon.png");
  const auto written = base::readFile(path);
  ASSERT_TRUE(written) << path;
  const auto png = trayIconPng();
  EXPECT_EQ(*written, std::string(reinterpret_cast<const char*>(png.data()), png.size()));
}

TEST_F(TrayOverDBus, WithoutAnyTrayItSaysSoOnceAndAWatcherThatComesLaterGetsTheItem) {
  createTray();
  // Visibility starts as true and drops only when the bus reports that nobody owns the watcher's
  // name and no XEmbed tray is found.
  ASSERT_TRUE(eventually([&] { return !tray->trayVisible(); }));
  // Logged just after the flag changes, so it gets a wait of its own.
  ASSERT_TRUE(eventually([&] { return log->text().find(kNoTrayMessage) != std::string::npos; }));

  testing::StubService watcher("sni_watcher_stub.py", {});
  ASSERT_NO_FATAL_FAILURE(findItem());
  EXPECT_TRUE(eventually([&] { return tray->trayVisible(); }));
  EXPECT_EQ(layout().size(), 6u);
  // Still one message after the watcher's arrival, which makes the tray visible without logging
  // anything.
  EXPECT_EQ(occurrences(log->text(), kNoTrayMessage), 1u);
}

}  // namespace
}  // namespace desktop
