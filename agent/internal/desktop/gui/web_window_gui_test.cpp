// The web-view window kit against real WebKitGTK windows. Needs a display and a session bus: run
// it through gui/run, which provides both on a virtual display; without a display every test
// skips. One process, one toolkit: the tests share the first thread's event loop and drive it
// themselves while they wait.

#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json_value.h"
#include "agent/internal/connectbridge/bridge_test_support.h"
#include "agent/internal/desktop/gui/gui_test_support.h"
#include "agent/internal/desktop/web_window.h"
#include "tests/support/process.h"

namespace desktop {
namespace {

using guitest::pumpUntil;
using guitest::runScript;
using guitest::toolkitReady;

using connectbridge::testing::CapturedLog;

// A flag another thread waits on for at most the test bound.
class Gate {
 public:
  // The flag is set under the lock, so a waiter that has just found it false cannot miss the
  // notification.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns at once when the gate is already open, and false when it is still closed after 20
  // seconds.
  bool wait() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Not set back once true, so the order of open and wait does not matter.
  bool open_ = false;
};

// Returns a borrowed pointer that holds as long as the window does, or null when no window has the
// title. With several of the same title, the last in the list wins.
GtkWindow* findToplevel(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = all; item != nullptr; item = item->next) {
    // A window without a title gives null here, which must not be compared with a string.
    const char* its = gtk_window_get_title(GTK_WINDOW(item->data));
    if (its != nullptr && title == its) found = GTK_WINDOW(item->data);
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(all);
  return found;
}

// Windows, not GTK's own pop-ups such as tooltips.
int toplevelCount() {
  GList* all = gtk_window_list_toplevels();
  int count = 0;
  for (GList* item = all; item != nullptr; item = item->next) {
    if (gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL) ++count;
  }
  g_list_free(all);
  return count;
}

// Runs a program and blocks the first thread until it exits, so the event loop does not turn
// meanwhile. True means it started and exited with status 0; failure to start is also recorded as
// a test failure.
bool runTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // GLib takes the arguments as char pointers without const. They point into argv, which lives
  // through the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // The argument vector has to end with a null pointer.
  args.push_back(nullptr);
  int status = -1;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                                &status, &error);
  if (!ran) {
    ADD_FAILURE() << argv[0] << ": " << error->message;
    g_clear_error(&error);
    return false;
  }
  // A non-zero exit status or death by a signal gives false without recording a failure, so
  // callers assert on the result.
  return g_spawn_check_wait_status(status, nullptr);
}

// A listener on 127.0.0.1 that counts the connections on which a request arrives and answers
// none. WebKit may open a connection in advance and send nothing on it: that is not a request.
class RequestCounter {
 public:
  RequestCounter() {
    listener_ = g_socket_listener_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system choose a free port; the address that comes back in bound tells which
    // one it was.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    GError* error = nullptr;
    if (g_socket_listener_add_address(listener_, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound,
                                      &error)) {
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
    } else {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
    }
    g_object_unref(address);
    g_object_unref(loopback);
    // Starts the first accept. It completes when a test turns the event loop, not in this
    // constructor.
    accept();
  }
  // The pending accept is cancelled first, and the sources go before the connections whose sockets
  // they watch, so no callback can count into this object afterwards.
  ~RequestCounter() {
    g_cancellable_cancel(stop_);
    for (GSource* readable : readables_) {
      // Destroying takes the source out of the event loop; the unref then drops the reference kept
      // from its creation.
      g_source_destroy(readable);
      g_source_unref(readable);
    }
    for (GSocketConnection* connection : connections_) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
    }
    g_socket_listener_close(listener_);
    g_object_unref(listener_);
    g_object_unref(stop_);
  }

  // The target must bring its own leading slash, as in /away.
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  // Counts connections that brought data: each is read once, so a second request on the same
  // connection would not add to it.
  int requests() const { return requests_; }

 private:
  // Runs on the first thread's event loop, which the tests turn while they wait.
  void accept() {
    // One accept is pending at a time, and its callback starts the next. This object's address is
    // the callback's data, so it must stay where it is while accepts are pending.
    g_socket_listener_accept_async(
        listener_, stop_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GSocketConnection* connection =
              g_socket_listener_accept_finish(G_SOCKET_LISTENER(source), result, nullptr, nullptr);
          // After a cancel the object may already be gone, so this check has to come before data
          // is used.
          if (connection == nullptr) return;  // stopped
          auto* self = static_cast<RequestCounter*>(data);
          self->connections_.push_back(connection);
          GSource* readable = g_socket_create_source(g_socket_connection_get_socket(connection), G_IO_IN, nullptr);
          // The plus sign turns the lambda into a plain function pointer, which the cast to a GLib
          // callback needs.
          g_source_set_callback(readable, G_SOURCE_FUNC(+[](GSocket* socket, GIOCondition, gpointer data) -> gboolean {
                                  char buffer[4096];
                                  // Zero means the peer closed and a negative value is an error,
                                  // so a connection opened in advance and dropped unused is not
                                  // counted.
                                  if (g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr) > 0) {
                                    ++*static_cast<int*>(data);
                                  }
                                  return G_SOURCE_REMOVE;
                                }),
                                &self->requests_, nullptr);
          // A null context is the default one, the same that pumpUntil turns.
          g_source_attach(readable, nullptr);
          // The event loop took its own reference when the source was attached; this one is
          // released in the destructor.
          self->readables_.push_back(readable);
          self->accept();
        },
        this);
  }

  GSocketListener* listener_ = nullptr;
  // Created by its initializer because the constructor's body already passes it to accept().
  GCancellable* stop_ = g_cancellable_new();
  guint16 port_ = 0;
  std::vector<GSocketConnection*> connections_;
  std::vector<GSource*> readables_;
  int requests_ = 0;
};

class WebWindowGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running, so the bodies can take a working toolkit
    // for granted.
    if (!toolkitReady()) GTEST_SKIP() << "no display: run this program through agent/internal/desktop/gui/run";
  }

  void TearDown() override {
    // Every blocking call of the test has settled, so no thread of it outlives the test.
    EXPECT_TRUE(pumpUntil([] { return WebWindow::blockingCallsInFlightForTesting() == 0; }));
  }

  // A window showing a page with a text field and `script`, bound to `bindings` and to pageReady,
  // which the page calls once its scripts ran; returns once it did.
  std::unique_ptr<WebWindow> openPage(const std::string& title, std::vector<NamedBinding> bindings,
                                      const std::string& script = "", const WebWindow* sharesProcessWith = nullptr) {
    auto window = WebWindow::create({.title = title, .sharesProcessWith = sharesProcessWith}, logger);
    // Shared with the binding, which lives in the window and so outlasts this function's own
    // variables.
    auto ready = std::make_shared<bool>(false);
    bindings.push_back({"pageReady", bindFunction([ready] { *ready = true; })});
    // Bound before the page is set, so that the functions exist when the page's scripts run.
    for (const auto& binding : bindings) window->bind(binding);
    // pageReady is called from a script element of its own: an exception thrown in the given
    // script does not stop the second element from running.
    window->setHtml("<!doctype html><meta charset=\"utf-8\"><body><input id=\"field\"><script>" + script +
                    "</script><script>pageReady();</script></body>");
    EXPECT_TRUE(pumpUntil([&] { return *ready; })) << title << " never called pageReady";
    return window;
  }

  std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
  connectlog::Logger logger{log, std::make_shared<connectlog::LevelVar>(connectlog::Level::Debug)};
};

// How a call settled, as the page saw it.
constexpr char kSettle[] = R"js(
  async function settle(call) {
    try {
      return { resolved: await call() };
    } catch (e) {
      return { rejected: e, type: typeof e };
    }
  }
)js";

// What settle returns for a rejected call. The type is "string" because a binding rejects with the
// bare message and not with an Error object.
boost::json::value rejected(std::string_view message) {
  return boost::json::object{{"rejected", message}, {"type", "string"}};
}
boost::json::value resolved(boost::json::value value) { return boost::json::object{{"resolved", std::move(value)}}; }

// The decoder's own message for the text as a T.
template <class T>
std::string decodeError(std::string_view text) {
  // Taking the expected text from the decoder itself keeps the cases below independent of its
  // wording.
  auto decoded = base::json::decode<T>(text);
  return decoded ? "decoded" : decoded.error().message();
}

// Sends one call after another through the page and compares how each settled, first through the
// bound functions and then through the message channel underneath them.
TEST_F(WebWindowGui, SettlesEachCallAsThePageExpects) {
  std::vector<std::string> rawSeen;
  // Quotes, a line break and angle brackets must come through to the page unchanged.
  const std::string failure = "no transfer \"t-9\"\nwith <that> ID";
  auto window =
      openPage("Protocol",
               {
                   {"pair", bindFunction([](std::string id, std::int64_t n) { return id + "/" + std::to_string(n); })},
                   {"raw", bindFunction([&rawSeen](RawJSON value) {
                      rawSeen.push_back(value.text);
                      return value.text;
                    })},
                   {"fails", bindFunction([&failure]() -> base::Status { return base::fail(failure); })},
                   {"nothing", bindFunction([] {})},
                   {"echo", bindFunction([](std::string text) { return text; })},
               },
               kSettle);

  const std::string channel = "window.webkit.messageHandlers." + std::string(kBindingChannel);
  // The page turns arguments into JSON text before sending: 1e21 arrives as 1e+21, -0 as 0 and
  // undefined as null. The raw function returns that text as a string, so the call resolves to a
  // string and not to an object. Calls made on the channel itself resolve even on failure, with a
  // text whose ok field is false.
  const struct {
    std::string call;
    boost::json::value expected;
  } cases[] = {
      {R"(pair("t-1", 7))", resolved("t-1/7")},
      {R"(pair("t-1"))", rejected("function arguments mismatch")},
      {R"(pair("t-1", 7, 8))", rejected("function arguments mismatch")},
      {R"(pair(7, 7))", rejected(decodeError<std::string>("7"))},
      {R"(pair("t-1", 1.5))", rejected(decodeError<std::int64_t>("1.5"))},
      {R"(raw({"a": 0.5}))", resolved(R"({"a":0.5})")},
      {R"(raw([1e21, 0.1, -0, "é\u2028"]))", resolved("[1e+21,0.1,0,\"é\u2028\"]")},
      {R"(raw(undefined))", resolved("null")},
      {R"(fails())", rejected(failure)},
      {R"(nothing())", resolved(nullptr)},
      {R"(echo("zoë \"q\" <b>&\u2028"))", resolved("zoë \"q\" <b>&\u2028")},
      // The channel itself, as a page that bypasses the functions would use it.
      {channel + R"(.postMessage({name: "missing", args: []}))",
       resolved(R"({"ok":false,"error":"no native function named \"missing\""})")},
      {channel + R"(.postMessage("raw"))",
       resolved(
           R"({"ok":false,"error":"malformed native call: expected {name, args: [JSON text of each argument]}"})")},
      {channel + R"(.postMessage({name: "raw", args: [{}]}))",
       resolved(
           R"({"ok":false,"error":"malformed native call: expected {name, args: [JSON text of each argument]}"})")},
  };
  for (const auto& c : cases) {
    // The call is wrapped in a function so that settle also catches an exception thrown before any
    // promise exists.
    const std::string settled = runScript(*window, "return await settle(() => " + c.call + ");");
    auto parsed = base::json::parse(settled);
    ASSERT_TRUE(parsed) << c.call << ": " << settled;
    // Compared as parsed values, so the order of keys and the spacing do not matter.
    EXPECT_EQ(*parsed, c.expected) << c.call << ": " << settled;
  }
  // Raw JSON reaches the function as the page's own text.
  EXPECT_EQ(rawSeen, (std::vector<std::string>{R"({"a":0.5})", "[1e+21,0.1,0,\"é\u2028\"]", "null"}));

  // An argument without a JSON form rejects with a string before anything is sent.
  auto bigint = base::json::parse(runScript(*window, "return await settle(() => raw(1n));"));
  // A BigInt such as 1n makes JSON.stringify throw, and the page must still see a string as the
  // reason.
  ASSERT_TRUE(bigint);
  EXPECT_EQ(bigint->at("type"), "string");
  // The wording is the script engine's own, so it is enough that there is some.
  EXPECT_FALSE(bigint->at("rejected").as_string().empty());
  // Still the three calls from the table: neither the two malformed messages nor the BigInt
  // reached the function.
  EXPECT_EQ(rawSeen.size(), 3u);
}

TEST_F(WebWindowGui, ABlockingCallLeavesThePagesOtherCallsAnswering) {
  const auto firstThread = std::this_thread::get_id();
  // Starts as true so that the check below fails unless slow ran and found itself on another
  // thread. Atomic because that thread writes it.
  std::atomic<bool> slowOnFirstThread{true};
  bool fastOnFirstThread = false;
  Gate fastCalled;
  auto window = openPage("Blocking", {
                                         {"slow", bindFunction([&] {
                                            slowOnFirstThread = std::this_thread::get_id() == firstThread;
                                            // Returns only once fast has run: on the first thread
                                            // it would wait out the bound instead.
                                            return std::string(fastCalled.wait() ? "slow" : "fast never ran");
                                          }),
                                          true},
                                         {"fast", bindFunction([&] {
                                            fastOnFirstThread = std::this_thread::get_id() == firstThread;
                                            // Lets slow return. Its answer is therefore bound to
                                            // come after fast was called.
                                            fastCalled.open();
                                            return std::string("fast");
                                          })},
                                     });
  // slow is called first but cannot finish before fast has run, so fast comes first in the list.
  // Were slow to hold the first thread, fast could not run and slow would answer "fast never ran"
  // after 20 seconds.
  const std::string order = runScript(*window, R"js(
    const order = [];
    const slowDone = slow().then((v) => order.push(v));
    const fastDone = fast().then((v) => order.push(v));
    await Promise.all([slowDone, fastDone]);
    return order;
  )js");
  EXPECT_EQ(order, R"(["fast","slow"])");
  EXPECT_FALSE(slowOnFirstThread);
  EXPECT_TRUE(fastOnFirstThread);
}

TEST_F(WebWindowGui, ManyCallsAtOnceAllSettle) {
  auto window = openPage(
      "Many calls",
      {
          {"number", bindFunction([](std::int64_t n) { return n; })},
          {"numberLater", bindFunction([](std::int64_t n) { return n; }), true},
          {"failLater", bindFunction([](std::int64_t) -> base::Result<int> { return base::fail("later"); }), true},
      });
  // The 60 calls are 20 of each kind in turn. Promise.all lists results in calling order whatever
  // order they settle in, so an answer delivered to the wrong call shows up as a mismatch.
  const std::string settled = runScript(*window, R"js(
    const calls = [];
    for (let i = 0; i < 60; i++) {
      const call = [number, numberLater, failLater][i % 3];
      calls.push(call(i).catch((e) => e + i));
    }
    return await Promise.all(calls);
  )js");
  boost::json::array expected;
  for (int i = 0; i < 60; ++i) {
    // Call 2, for example, goes to failLater and is rejected with "later"; the page adds the
    // number, which gives "later2".
    if (i % 3 == 2) {
      expected.emplace_back("later" + std::to_string(i));
    } else {
      expected.emplace_back(i);
    }
  }
  auto parsed = base::json::parse(settled);
  ASSERT_TRUE(parsed) << settled;
  EXPECT_EQ(*parsed, expected);
}

TEST_F(WebWindowGui, ABindingThatCannotBeMadeIsLoggedAndTheOthersWork) {
  // Two entries that cannot be bound, a repeated name, and a good one after them. openPage adds
  // pageReady last of all, so its return already shows that the failures did not stop later
  // bindings.
  auto window = openPage("Bindings", {
                                         {"", bindFunction([] { return 1; })},
                                         {"hollow", BoundFunction()},
                                         {"twice", bindFunction([] { return std::string("first"); })},
                                         {"twice", bindFunction([] { return std::string("second"); })},
                                         {"after", bindFunction([] { return std::string("after"); })},
                                     });
  // The name without a function is not defined in the page at all, and of the two functions named
  // twice the first one stays.
  EXPECT_EQ(runScript(*window, "return [typeof hollow, await twice(), await after()];"),
            R"(["undefined","first","after"])");
  const std::string text = log->text();
  for (const auto& expected : {
           R"("msg":"Quorin Rededez could not bind its native window API","name":"","error":"the name is empty")",
           R"("name":"hollow","error":"there is no function to bind")",
           R"("name":"twice","error":"a function of this name is already bound")",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // A binding that worked leaves no such line.
  EXPECT_EQ(text.find(R"("name":"after")"), std::string::npos);
}

TEST_F(WebWindowGui, ThePageCannotLeaveOrOpenWindows) {
  // A real listener on this machine, so a navigation that got through would show up as a request.
  RequestCounter server;
  const std::string away = server.url("/away");
  // A button over the page's top left corner, for real clicks (user gestures).
  auto window = openPage("Navigation", {}, R"js(
    window.state = 'kept';
    const button = document.createElement('button');
    button.style = 'position: fixed; left: 0; top: 0; width: 200px; height: 100px';
    button.onclick = () => window.clickAction();
    document.body.append(button);
  )js");
  // Taken once the page's own window exists, so a later rise means an extra window.
  const int windows = toplevelCount();

  // Each attempt would replace the page or open another. The page's window.state is lost with its
  // document, so finding it still "kept" shows that the same document is there.
  const struct {
    const char* what;
    std::string script;
    bool clicked;  // the script is the button's action, run by a click
  } attempts[] = {
      {"a script sets the location", "location.href = '" + away + "'", false},
      {"a click sets the location", "location.href = '" + away + "'", true},
      {"a click opens a window", "window.open('" + away + "')", true},
      {"a link opens a new window",
       "const a = document.createElement('a'); a.href = '" + away +
           "'; a.target = '_blank'; document.body.append(a); a.click()",
       false},
      {"a form is sent",
       "const f = document.createElement('form'); f.action = '" + away + "'; document.body.append(f); f.submit()",
       false},
      {"the page reloads", "location.reload()", false},
      {"a script goes to an empty page", "location.href = 'about:blank'", false},
  };
  // Refusals share one message, so an attempt is judged by whether this count has grown.
  auto refusals = [&] {
    const std::string text = log->text();
    int count = 0;
    for (auto at = text.find("kept its window on its own page"); at != std::string::npos;
         at = text.find("kept its window", at + 1)) {
      ++count;
    }
    return count;
  };
  for (const auto& attempt : attempts) {
    const int before = refusals();
    if (attempt.clicked) {
      // The button looks clickAction up when it is clicked, so each attempt can put its own script
      // there.
      ASSERT_EQ(runScript(*window, "window.clickAction = () => { " + attempt.script + " }; return true;"), "true");
      // Waits for the window with exactly this title, focuses it and clicks at 50, 50, which lies
      // inside the 200 by 100 button in the corner. A click made by a script would not count as a
      // user gesture.
      ASSERT_TRUE(runTool({"xdotool", "search", "--sync", "--name", "^Navigation$", "windowfocus", "--sync",
                           "mousemove", "--window", "%1", "50", "50", "click", "1"}));
    } else {
      ASSERT_EQ(runScript(*window, attempt.script + "; return true;"), "true") << attempt.what;
    }
    // Waiting for the refusal first means that the state below is read after the attempt was
    // decided.
    EXPECT_TRUE(pumpUntil([&] { return refusals() > before; })) << attempt.what << ": not refused\n" << log->text();
    EXPECT_EQ(runScript(*window, "return window.state;"), "\"kept\"") << attempt.what;
  }
  // Without a click, WebKit's pop-up blocking stops window.open before any policy decision.
  EXPECT_EQ(runScript(*window, "return window.open('" + away + "') === null;"), "true");
  EXPECT_EQ(runScript(*window, "return window.state;"), "\"kept\"");

  // Checked after all the attempts, so the count covers every one of them.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(toplevelCount(), windows);
}

TEST_F(WebWindowGui, ClosingHidesTheWindowAndKeepsItsPage) {
  auto window =
      openPage("Closing", {{"echo", bindFunction([](std::string text) { return text; })}}, "window.state = 'kept';");
  // The same pointer is used to the end of the test, which works because closing hides the window
  // and does not destroy it.
  GtkWindow* native = findToplevel("Closing");
  ASSERT_NE(native, nullptr);
  // The page keeps its timers' pace while hidden.
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(native))));
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // Neither on nor off: if WebKit has no feature of this name, the check below fails as well.
  int throttlingEnabled = -1;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling") {
      throttlingEnabled = webkit_settings_get_feature_enabled(settings, feature);
    }
  }
  // The list was handed over to the caller, so it has to be released here.
  webkit_feature_list_unref(features);
  EXPECT_EQ(throttlingEnabled, 0);

  gtk_window_close(native);  // what the close button does
  // The close is carried out by the event loop, so the window is still visible right after the
  // request.
  ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(native)); }));
  EXPECT_EQ(findToplevel("Closing"), native);
  // Both halves matter: the state shows the document was not reloaded, and the echo shows that
  // calls to native functions still settle while hidden.
  EXPECT_EQ(runScript(*window, "return [window.state, await echo('while hidden')];"), R"(["kept","while hidden"])");

  window->present();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(native)) == TRUE; }));
  EXPECT_EQ(runScript(*window, "return [window.state, await echo('shown again')];"), R"(["kept","shown again"])");
}

TEST_F(WebWindowGui, TheQuitShortcutWorksFromAPageTextField) {
  // The page takes every Control key for itself: the shortcut still comes first.
  auto window = openPage("Quit shortcut", {},
                         "document.addEventListener('keydown', (e) => { if (e.ctrlKey) e.preventDefault(); });");
  int quits = 0;
  window->onQuitShortcut([&] { ++quits; });
  // The keys sent below go to whichever window has the focus.
  ASSERT_TRUE(runTool({"xdotool", "search", "--sync", "--name", "^Quit shortcut$", "windowfocus", "--sync"}));
  // With the field focused, the shortcut is tried where plain keys are text input. The field also
  // collects the digits that mark progress.
  ASSERT_EQ(runScript(*window, "document.getElementById('field').focus(); return document.activeElement.id;"),
            "\"field\"");

  // The expected result depends on the key and its modifiers: Caps Lock changes nothing, while
  // Shift or Alt makes it a different shortcut. On the Russian layout the Q key gives
  // Cyrillic_shorti, and it must still quit.
  const struct {
    const char* what;
    // Caps_Lock is sent a second time to switch it off again for the cases that follow.
    std::vector<std::string> keys;
    const char* layout;
    bool quits;
  } cases[] = {
      {"Control+Q", {"ctrl+q"}, "us", true},
      {"Control+Q with Caps Lock", {"Caps_Lock", "ctrl+q", "Caps_Lock"}, "us", true},
      {"Control+Shift+Q", {"ctrl+shift+q"}, "us", false},
      {"Control+Alt+Q", {"ctrl+alt+q"}, "us", false},
      {"Control and the Q key on a Cyrillic layout", {"ctrl+Cyrillic_shorti"}, "ru", true},
      {"Control+Shift and the Q key on a Cyrillic layout", {"ctrl+shift+Cyrillic_shorti"}, "ru", false},
  };
  std::string typed;
  for (const auto& c : cases) {
    // Changes the layout of the whole display, which is why the test sets it back to us at the
    // end.
    ASSERT_TRUE(runTool({"setxkbmap", "-layout", c.layout})) << c.what;
    const int before = quits;
    std::vector<std::string> argv = {"xdotool", "key"};
    argv.insert(argv.end(), c.keys.begin(), c.keys.end());
    argv.push_back("1");  // reaches the field once the keys before it were handled
    ASSERT_TRUE(runTool(argv)) << c.what;
    // The field is not cleared between cases: after the third one it holds "111".
    typed += "1";
    EXPECT_TRUE(pumpUntil([&] {
      return runScript(*window, "return document.getElementById('field').value;") == "\"" + typed + "\"";
    })) << c.what
        << ": the field holds " << runScript(*window, "return document.getElementById('field').value;");
    // Keys arrive in the order they were sent, so once the digit is in the field a missing quit is
    // a real result and not a late one.
    EXPECT_EQ(quits, before + (c.quits ? 1 : 0)) << c.what;
  }
  EXPECT_TRUE(runTool({"setxkbmap", "-layout", "us"}));
}

TEST_F(WebWindowGui, OtherThreadsReachTheWindowsThroughTheFirstThread) {
  const auto firstThread = std::this_thread::get_id();
  // Written on the first thread and polled from the other one, hence atomic.
  std::atomic<bool> secondReady{false};
  auto window = openPage("Main", {});
  std::unique_ptr<WebWindow> second;
  std::atomic<bool> dispatchedOnFirstThread{false};

  // The main window's loop runs a second window made meanwhile, as detail windows are.
  std::thread other([&] {
    window->dispatch([&] { dispatchedOnFirstThread = std::this_thread::get_id() == firstThread; });
    window->evaluate("window.evaluated = 'yes'");
    // The second window is created inside dispatched work so that this happens on the first
    // thread, whose loop is already turning.
    window->dispatch([&] {
      second = WebWindow::create({.title = "Detail"}, logger);
      second->bind({"pageReady", bindFunction([&] { secondReady = true; })});
      second->setHtml("<script>pageReady()</script>");
    });
    // Plain polling without turning the loop: the first thread does that inside run().
    EXPECT_TRUE(testsupport::eventually([&] { return secondReady.load(); }));
    window->present();
    // Reached even if the wait above failed, since an EXPECT does not return; otherwise run()
    // would not end.
    window->terminate();
  });
  // Blocks here and turns the event loop for both windows until the other thread's terminate
  // arrives.
  window->run();
  other.join();
  EXPECT_TRUE(dispatchedOnFirstThread);
  EXPECT_EQ(runScript(*window, "return window.evaluated;"), "\"yes\"");
  EXPECT_TRUE(secondReady);

  // Work queued for a window destroyed before its turn is dropped.
  bool ran = false;
  bool marker = false;
  // All four calls are made before the loop turns again, so they are still waiting when the window
  // is destroyed.
  second->dispatch([&] { ran = true; });
  second->evaluate("window.late = true");
  second->present();
  second->terminate();
  second.reset();
  // Queued last and on the window that is still alive: when it has run, the work queued before it
  // has had its turn.
  window->dispatch([&] { marker = true; });
  ASSERT_TRUE(pumpUntil([&] { return marker; }));
  EXPECT_FALSE(ran);
}

TEST_F(WebWindowGui, RunReturnsAtOnceAfterAnEarlierTerminate) {
  auto window = openPage("Terminated early", {});
  bool marker = false;
  window->terminate();
  window->dispatch([&] { marker = true; });
  // Turns the loop until the earlier terminate has been dealt with, so that run() starts after it.
  ASSERT_TRUE(pumpUntil([&] { return marker; }));
  window->run();  // would wait for a terminate that never comes
}

TEST_F(WebWindowGui, ABlockingCallMayOutliveItsWindow) {
  // The blocking call uses both gates by reference after its window is gone, so the test has to
  // wait for that call before they go out of scope.
  Gate entered;
  Gate release;
  auto window = openPage("Short-lived", {{"slow", bindFunction([&] {
                                            entered.open();
                                            release.wait();
                                            return std::string("late");
                                          }),
                                          true}});
  // The page starts slow without awaiting it, so the script itself answers at once.
  EXPECT_EQ(runScript(*window, "slow(); return true;"), "true");
  // Waits without turning the loop, which works because a blocking call runs on another thread. It
  // makes sure that the call is under way before the window goes.
  ASSERT_TRUE(entered.wait());
  window.reset();
  // Opened after the reset, so the call returns its result when there is no window left to receive
  // it.
  release.open();
  EXPECT_TRUE(pumpUntil([] { return WebWindow::blockingCallsInFlightForTesting() == 0; }));

  // A fresh window answering a call shows that the late result did no harm to the toolkit.
  auto next = openPage("After", {{"echo", bindFunction([](std::string text) { return text; })}});
  EXPECT_EQ(runScript(*next, "return await echo('still working');"), "\"still working\"");
}

// The web processes this test program started ("WebKitWebProcess", cut to 15 characters).
int webProcesses() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are not processes, and processes that have just ended, have no readable stat
    // file and count as empty text.
    const std::string stat = base::readFile(entry.path().string() + "/stat").value_or("");
    // The name stands in parentheses and may contain some itself, so the last closing one marks
    // its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces)") == std::string::npos) continue;
    // Skips the parenthesis and the space after it. From "42 (WebKitWebProces) S 17" this leaves
    // "S 17": the state, then the parent's process ID.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) ++count;
  }
  return count;
}

TEST_F(WebWindowGui, AWindowSharingAnothersWebProcessKeepsItsOwnBindings) {
  auto first = openPage("First", {{"whoAmI", bindFunction([] { return std::string("first"); })}});
  const int before = webProcesses();
  // Without this check, a count that finds no process at all would let the comparison below pass.
  ASSERT_GE(before, 1);
  // whoAmI is bound in both windows with different answers, so a call that reached the wrong
  // window's function would be noticed.
  auto second = openPage("Second", {{"whoAmI", bindFunction([] { return std::string("second"); })},
                                    {"onlySecond", bindFunction([] { return 2; })}},
                         "", first.get());
  EXPECT_EQ(webProcesses(), before) << "the second page runs in the first one's process";
  // A name bound for the second page alone must not appear in the first, although one process runs
  // both.
  EXPECT_EQ(runScript(*first, "return [await whoAmI(), typeof onlySecond];"), R"(["first","undefined"])");
  EXPECT_EQ(runScript(*second, "return [await whoAmI(), await onlySecond()];"), R"(["second",2])");

  // The first window may go first: the process stays for the second.
  first.reset();
  EXPECT_EQ(runScript(*second, "return await whoAmI();"), "\"second\"");
  // Opened without a window to share with, so exactly one more process is expected.
  auto third = openPage("Third", {});
  EXPECT_TRUE(pumpUntil([&] { return webProcesses() == before + 1; })) << "a window of its own gets a process";
}

}  // namespace
}  // namespace desktop
