/*
 * Drives DetailWindows without a display. The fixture gives it a factory that returns recording
 * windows and a dispatcher that merely queues work, so nothing is built or released until a test
 * calls runQueued. What happened is then read from the records in made, from the open count and
 * from the captured log text. The last two tests leave the windows aside: one checks which theme
 * is taken from the settings, the other calls the page's bindings directly, with JSON text as
 * arguments, against a test bridge.
 */
#include "agent/internal/desktop/detail_windows.h"

#include <gtest/gtest.h>

#include <deque>

#include "agent/internal/connectbridge/bridge_test_support.h"
#include "agent/internal/desktop/pages.h"
#include "agent/internal/desktop/web_window.h"
#include "tests/support/process.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// What the window kit was asked to do with one window.
struct WindowRecord {
  WebWindowOptions options;
  std::vector<std::string> bound;
  std::string html;
  // The callback given to onHidden; a test calls it to play the user closing the window.
  std::function<void()> hidden;
  bool destroyed = false;
};

// The window kit's side of a window, recorded: no display is needed.
class RecordedWindow final : public WebWindow {
 public:
  explicit RecordedWindow(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) {}
  // The record is shared with the fixture, so this flag can still be read once the window is gone.
  ~RecordedWindow() override { record_->destroyed = true; }

  void bind(const NamedBinding& binding) override { record_->bound.push_back(binding.name); }
  void setHtml(const std::string& html) override { record_->html = html; }
  void run() override {}
  // Work handed to the window itself is dropped here; what the tests run comes through the
  // dispatch function of DetailWindowsSetup.
  void dispatch(std::function<void()>) override {}
  void evaluate(const std::string&) override {}
  void present() override {}
  void terminate() override {}
  void onQuitShortcut(std::function<void()>) override {}
  void onHidden(std::function<void()> callback) override { record_->hidden = std::move(callback); }
  void setKeepAbove(bool) override {}
  void runAsyncScriptForTesting(const std::string&, std::function<void(base::Result<std::string>)>) override {}

 private:
  std::shared_ptr<WindowRecord> record_;
};

class DetailWindowsTest : public ::testing::Test {
 protected:
  // Declared before windows, which holds a reference to this engine: members are destroyed in
  // reverse order, so the windows go first.
  connectbridge::testing::TestBridge bridge{
      connectbridge::Options{.preferences = std::make_shared<connectbridge::testing::MemoryPreferences>()}};
  std::shared_ptr<connectbridge::testing::CapturedLog> log = std::make_shared<connectbridge::testing::CapturedLog>();
  connectlog::Logger logger{log, std::make_shared<connectlog::LevelVar>()};
  // One record for each window built, in building order; a record stays after its window is
  // destroyed.
  std::vector<std::shared_ptr<WindowRecord>> made;
  // Good for one failure: the factory sets it back to false as it reads it.
  bool failNextWindow = false;
  // The first thread's queue, run by the test.
  std::deque<std::function<void()>> queued;
  // Comes last because its lambdas use the members above through this. It is a pointer so that a
  // test can end the owner early with reset().
  std::unique_ptr<DetailWindows> windows = std::make_unique<DetailWindows>(DetailWindowsSetup{
      .services = {.engine = *bridge.bridge, .reveal = [](const std::string&) { return base::Status{}; }},
      .logger = logger,
      .makeWindow =
          [this](const WebWindowOptions& options) -> std::unique_ptr<WebWindow> {
        // Thrown before a record is added, so a failed build leaves made unchanged.
        if (std::exchange(failNextWindow, false)) throw std::runtime_error("no memory for a window");
        made.push_back(std::make_shared<WindowRecord>(WindowRecord{.options = options}));
        return std::make_unique<RecordedWindow>(made.back());
      },
      .dispatch = [this](std::function<void()> work) { queued.push_back(std::move(work)); },
      .absorbRepeats = 100ms,
  });

  // Also runs work that was queued by the work it runs. Each item is moved out and popped before
  // the call, since the call may push onto the same deque.
  void runQueued() {
    while (!queued.empty()) {
      auto work = std::move(queued.front());
      queued.pop_front();
      work();
    }
  }
  // Counts matches in the whole log so far. Callers pass neighbouring JSON fields as one text, so
  // the order of the fields is checked too.
  std::size_t logged(std::string_view message) const {
    const std::string text = log->text();
    std::size_t count = 0;
    for (std::size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) ++count;
    return count;
  }
};

// The key is kind and id joined by a colon, such as transfer:t-1, and the registry holds it for a
// while after the window appeared.
TEST_F(DetailWindowsTest, RepeatedClicksOpenOneWindowUntilAMomentAfterItAppeared) {
  windows->open({.kind = "transfer", .id = "t-1"});
  windows->open({.kind = "transfer", .id = "t-1"});  // the second click of a double click
  EXPECT_TRUE(made.empty()) << "the window is built on a later turn of the first thread";
  // Both clicks came before this first turn, so the second was turned away while no window existed
  // yet.
  runQueued();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(logged(R"("msg":"Quorin Rededez transfer detail window already open, ignoring click","key":"transfer:t-1")"),
            1u);
  EXPECT_EQ(logged(R"("msg":"Quorin Rededez opening transfer detail window","key":"transfer:t-1")"), 1u);
  EXPECT_EQ(logged(R"("msg":"Quorin Rededez transfer detail window shown","key":"transfer:t-1")"), 1u);

  // A batch whose id equals the transfer's is another window.
  windows->open({.kind = "batch", .id = "t-1"});
  runQueued();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->options.title, "Transfer detail - Quorin Rededez");
  EXPECT_EQ(made[1]->options.title, "Batch detail - Quorin Rededez");
  for (const auto& window : made) {
    EXPECT_EQ(window->options.width, 460);
    EXPECT_EQ(window->options.height, 580);
    EXPECT_EQ(window->html, kDetailPageHtml);
    EXPECT_EQ(window->options.bindFailure, "Quorin Rededez could not bind its transfer detail window API");
    // Compares whole vectors, so the order of binding counts as well as the names.
    EXPECT_EQ(window->bound,
              (std::vector<std::string>{"getDetailTarget", "getTheme", "listTransfers", "pauseTransfer",
                                        "resumeTransfer", "cancelTransfer", "setTransferSpeedLimit",
                                        "openContainingFolder"}));
  }

  // Once the moment has passed, the same row opens a second window beside the first.
  ASSERT_TRUE(testsupport::eventually([&] { return !windows->registry().holds("transfer:t-1"); }));
  windows->open({.kind = "transfer", .id = "t-1"});
  runQueued();
  // Two windows for transfer:t-1 and one for batch:t-1; none was closed, so all three still count
  // as open.
  EXPECT_EQ(made.size(), 3u);
  EXPECT_EQ(windows->openCount(), 3);
}

TEST_F(DetailWindowsTest, AWindowThatCannotBeBuiltIsLoggedAndFreesItsKeyAtOnce) {
  failNextWindow = true;
  windows->open({.kind = "batch", .id = "b-7"});
  runQueued();
  EXPECT_TRUE(made.empty());
  // The text of the exception ends up in the panic field.
  EXPECT_EQ(logged(R"("msg":"Quorin Rededez transfer detail window panicked","key":"batch:b-7","panic":"no memory for a window")"),
            1u);
  // No waiting here, unlike after a window that did appear: the key is free as soon as the build
  // has failed.
  EXPECT_FALSE(windows->registry().holds("batch:b-7"));
  windows->open({.kind = "batch", .id = "b-7"});
  runQueued();
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(DetailWindowsTest, AClosedWindowIsReleasedAndTheRestEndWithTheOwner) {
  windows->open({.kind = "transfer", .id = "a"});
  windows->open({.kind = "transfer", .id = "b"});
  runQueued();
  ASSERT_EQ(made.size(), 2u);
  made[0]->hidden();
  EXPECT_FALSE(made[0]->destroyed) << "released on a later turn, not inside the close";
  runQueued();
  EXPECT_TRUE(made[0]->destroyed);
  EXPECT_EQ(windows->openCount(), 1);
  // The queue is not run after this: the remaining window must be gone when the owner's destructor
  // returns.
  windows.reset();
  EXPECT_TRUE(made[1]->destroyed);
}

// The match is exact and case-sensitive. Other values, an empty one and settings that could not be
// read all give "system".
TEST(DetailWindowTheme, OnlyLightAndDarkAreTakenFromTheSettings) {
  const auto with = [](std::string theme) {
    connectprefs::Preferences settings;
    settings.theme = std::move(theme);
    return base::Result<connectprefs::Preferences>(settings);
  };
  EXPECT_EQ(detailTheme(with("dark")), "dark");
  EXPECT_EQ(detailTheme(with("light")), "light");
  EXPECT_EQ(detailTheme(with("system")), "system");
  EXPECT_EQ(detailTheme(with("Dark")), "system");
  EXPECT_EQ(detailTheme(with("")), "system");
  EXPECT_EQ(detailTheme(base::fail("preferences.json: permission denied")), "system");
}

TEST_F(DetailWindowsTest, TheDetailApiAnswersForItsTargetAndSteersTheEngine) {
  // Uses a reveal that fails, in place of the fixture's, to see how its error reaches the page.
  const DetailWindowServices services{.engine = *bridge.bridge, .reveal = [](const std::string&) {
                                        return base::fail("gdbus: no file manager");
                                      }};
  const std::vector<NamedBinding> bindings = detailWindowBindings({.kind = "batch", .id = "b-1"}, services);
  // Stands in for the page: finds the binding by name and passes each argument as JSON text, which
  // is why a string needs its inner quotes.
  const auto call = [&](std::string_view name, const std::vector<std::string>& arguments = {}) -> CallOutcome {
    for (const auto& binding : bindings) {
      if (binding.name == name) return binding.function(arguments);
    }
    return std::unexpected("no binding");
  };
  EXPECT_EQ(call("getDetailTarget"), R"({"kind":"batch","id":"b-1"})");
  ASSERT_TRUE(bridge.bridge->UpdatePreferences(R"({"theme":"dark"})"));
  EXPECT_EQ(call("getTheme"), "\"dark\"");
  // Makes the transfer known without starting it, so the limit and the pause below are refused
  // while the cancel is accepted.
  ASSERT_EQ(bridge.bootstrapOffline("d-1", "download"), 204);
  EXPECT_NE(call("listTransfers")->find(R"("transferId":"d-1")"), std::string::npos);
  EXPECT_EQ(call("setTransferSpeedLimit", {"\"d-1\"", "625000"}),
            std::unexpected(std::string("this transfer has not started moving bytes yet")));
  EXPECT_FALSE(call("setTransferSpeedLimit", {"\"d-1\"", "1.5"})) << "a limit is a whole number of bytes";
  EXPECT_EQ(call("pauseTransfer", {"\"d-1\""}),
            std::unexpected(std::string("this transfer has not started moving bytes yet")));
  // A call with nothing to return answers with the JSON text null.
  EXPECT_EQ(call("cancelTransfer", {"\"d-1\""}), "null");
  // The binding puts its own words in front of the error that reveal returned.
  EXPECT_EQ(call("openContainingFolder", {"\"/tmp\""}),
            std::unexpected(std::string("could not open the file manager: gdbus: no file manager")));
}

}  // namespace
}  // namespace desktop
