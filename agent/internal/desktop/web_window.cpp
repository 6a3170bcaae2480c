/*
 * Shows one HTML page in a GTK window and answers the calls its script makes to bound native
 * functions. A call arrives as a script message, is checked and looked up by name, then runs
 * either at once or on a detached thread whose outcome is queued back to the first thread. Signal
 * handlers and queued work share one Core, which the window owns: handlers get a raw pointer and
 * are disconnected by the destructor, queued work gets a weak pointer it must lock. Bind before
 * loading the page, then run the loop; terminating also works before the loop starts.
 */
#include "agent/internal/desktop/web_window.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/base/json.h"
#include "agent/internal/desktop/binding_script.h"
#include "agent/internal/desktop/quit_shortcut.h"

namespace desktop {

namespace {

// The page's address: not http(s), so that nothing relative in the page reaches the network.
constexpr char kBaseUri[] = "about:blank";

// Moved by PendingReply's constructor and destructor, so a call leaves the count when its reply
// object is destroyed, not when its function returns.
std::atomic<int> blockingCallsInFlight{0};

// Runs `work` on the first thread, at a coming turn of its event loop; callable from any thread.
// Default priority, so that a page busy redrawing cannot hold the work back indefinitely.
void onFirstThread(std::function<void()> work) {
  using Work = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        // One run only: removing the source makes GLib call the destroy function below, which
        // deletes the work and its captures on the first thread. PendingReply relies on that.
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

// Everything the window's signal handlers and queued work reach. Touched only on the first thread,
// except the callbacks, quitCallback and hiddenCallback (under quitMu).
struct Core : std::enable_shared_from_this<Core> {
  Core(connectlog::Logger& logger, std::string_view bindFailure) : logger(logger), bindFailure(bindFailure) {}

  connectlog::Logger& logger;
  // A copy of the option's view, because bind still logs with it after the constructor's caller
  // may have dropped the text.
  std::string bindFailure;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Holds a reference of its own, given up in the window's destructor; the view belongs to the
  // window's widget tree.
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;  // while run() runs
  // Set by terminate even when no loop runs and not reset, so that a later run() returns at once.
  bool terminated = false;
  bool expectingLoad = false;  // setHtml's load has not been allowed yet
  std::map<std::string, NamedBinding> bindings;

  std::mutex quitMu;
  std::function<void()> quitCallback;
  std::function<void()> hiddenCallback;
};

// A call of the page: the bound name and the JSON text of each argument.
struct PageCall {
  std::string name;
  std::vector<std::string> arguments;
};

constexpr char kMalformedCall[] = "malformed native call: expected {name, args: [JSON text of each argument]}";

// Checks the whole message before anything runs; a wrong shape anywhere gives the same error. For
// {name: "save", args: ["1", "true"]} it returns the name save and the texts 1 and true, still
// undecoded JSON.
std::expected<PageCall, std::string> readCall(JSCValue* message) {
  if (!jsc_value_is_object(message)) return std::unexpected(kMalformedCall);
  g_autoptr(JSCValue) name = jsc_value_object_get_property(message, "name");
  g_autoptr(JSCValue) args = jsc_value_object_get_property(message, "args");
  // A missing property reads as undefined, so it fails these checks as well.
  if (!jsc_value_is_string(name) || !jsc_value_is_array(args)) return std::unexpected(kMalformedCall);
  PageCall call;
  g_autofree char* nameText = jsc_value_to_string(name);
  call.name = nameText;
  g_autoptr(JSCValue) length = jsc_value_object_get_property(args, "length");
  const int count = jsc_value_to_int32(length);
  for (int i = 0; i < count; ++i) {
    g_autoptr(JSCValue) argument = jsc_value_object_get_property_at_index(args, static_cast<guint>(i));
    // Each argument must already be JSON text: the string "5" passes, the number 5 does not.
    if (!jsc_value_is_string(argument)) return std::unexpected(kMalformedCall);
    g_autofree char* text = jsc_value_to_string(argument);
    call.arguments.emplace_back(text);
  }
  return call;
}

// Success and failure both go back as a returned string, so WebKit fulfils the promise either way
// and the envelope's `ok` tells them apart.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const CallOutcome& outcome) {
  const std::string envelope = answerEnvelope(outcome);
  g_autoptr(JSCValue) value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
}

// The open promise of a call that runs off the first thread. Made and destroyed on the first
// thread: dropping it unanswered makes WebKit settle the promise with undefined.
class PendingReply {
 public:
  // Takes references of its own, because the signal handler that lends both objects returns before
  // the call is answered.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {
    ++blockingCallsInFlight;
  }
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    --blockingCallsInFlight;
  }
  // A copy would release both references, and lower the count, a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void settle(const CallOutcome& outcome) { answer(reply_, context_, outcome); }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Runs the function on a detached thread, so the event loop goes on and destroying the window does
// not wait for it. The thread holds the Core weakly; if the window is gone when the outcome
// reaches the first thread, the reply is dropped unanswered.
void runBlocking(Core& core, BoundFunction function, std::vector<std::string> arguments,
                 WebKitScriptMessageReply* reply, JSCContext* context) {
  // Shared rather than unique, because the closure queued below becomes a std::function, which
  // needs a copyable target.
  auto pending = std::make_shared<PendingReply>(reply, context);
  std::thread([weak = core.weak_from_this(), function = std::move(function), arguments = std::move(arguments),
               pending = std::move(pending)]() mutable {
    // The lambda is mutable so that the weak pointer and the reply can be moved out of it into the
    // queued closure.
    CallOutcome outcome = function(arguments);
    // The closure takes the only reference, so the reply is released on the first thread.
    onFirstThread([weak = std::move(weak), pending = std::move(pending), outcome = std::move(outcome)] {
      if (weak.lock()) pending->settle(outcome);
    });
  }).detach();
}

// Returns TRUE on each path, which tells WebKit that the reply is taken care of: a malformed or
// unknown call is answered with an error here, and a blocking one keeps the reply for later.
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  JSCContext* context = jsc_value_get_context(message);
  auto call = readCall(message);
  if (!call) {
    answer(reply, context, std::unexpected(call.error()));
    return TRUE;
  }
  const auto found = core.bindings.find(call->name);
  if (found == core.bindings.end()) {
    std::string unknown = "no native function named ";
    base::json::appendString(unknown, call->name);
    answer(reply, context, std::unexpected(unknown));
    return TRUE;
  }
  // A copy, because the blocking path moves it into its thread and the map's entry must stay
  // callable for the next call.
  BoundFunction function = found->second.function;
  if (found->second.mayBlock) {
    runBlocking(core, std::move(function), std::move(call->arguments), reply, context);
  } else {
    // Runs inside the signal handler, so the event loop stands still until the function returns.
    // That is why functions that may block take the other branch.
    answer(reply, context, function(call->arguments));
  }
  return TRUE;
}

// Lets through one navigation to the base address after setHtml and refuses other navigations and
// new windows. TRUE means the decision is made; FALSE leaves it to WebKit's default.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: only our own page gets this far
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address becomes empty text, which differs from the base address and is therefore
  // refused.
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && core.expectingLoad && target == kBaseUri) {
    // Cleared with the first use, so a later navigation by the page to about:blank is refused like
    // any other.
    core.expectingLoad = false;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  core.logger.warn("Quorin Rededez kept its window on its own page", {{"url", target}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open: the page gets null and no window opens.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  core.logger.warn("Quorin Rededez kept its window on its own page", {{"url", uri != nullptr ? uri : ""}});
  return nullptr;
}

// Runs one of the callbacks other threads may set, outside the lock that guards it.
void runCallback(Core& core, std::function<void()> Core::*which) {
  std::function<void()> callback;
  {
    std::lock_guard lock(core.quitMu);
    // Copied under the lock and called after it, since a callback that itself sets a callback
    // would otherwise wait for a mutex its own thread holds.
    callback = core.*which;
  }
  if (callback) callback();
}

gboolean onDeleteEvent(GtkWidget* window, GdkEvent*, gpointer data) {
  gtk_widget_hide(window);
  runCallback(*static_cast<Core*>(data), &Core::hiddenCallback);
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

// Connected to the window, so it runs before the window hands the key to the web view.
gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  // FALSE passes the key on, so the page still receives it.
  if (!isQuitShortcut(event->keyval, event->hardware_keycode, event->state)) return FALSE;
  runCallback(*static_cast<Core*>(data), &Core::quitCallback);
  return TRUE;
}

// The feature is looked up by name: WebKit offers no constant for it.
bool disableFeature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    // An identifier this WebKit does not know leaves `found` false; the caller then logs a warning
    // and carries on.
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  return found;
}

// Takes over the heap-allocated callback from runAsyncScriptForTesting, so it is freed on both
// paths.
void onAsyncScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(base::Result<std::string>)>> done(
      static_cast<std::function<void(base::Result<std::string>)>*>(data));
  GError* error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    // The message is copied before the error that owns it is freed.
    std::string message = error != nullptr ? error->message : "the script gave no result";
    g_clear_error(&error);
    (*done)(base::fail(message));
    return;
  }
  g_autofree char* json = jsc_value_to_json(value, 0);
  (*done)(std::string(json != nullptr ? json : "null"));
}

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(const WebWindowOptions& options, connectlog::Logger& logger)
      : core_(std::make_shared<Core>(logger, options.bindFailure)) {
    Core& c = *core_;
    // Signal handlers get this raw pointer and do not keep the Core alive, so the destructor
    // disconnects them by the same value.
    gpointer data = &c;
    c.content = webkit_user_content_manager_new();
    const std::string channel(kBindingChannel);
    // The null world name means the page's own script world. If registering fails, the window
    // still opens, but the failure is logged.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(c.content, channel.c_str(), nullptr)) {
      logger.error(c.bindFailure,
                   {{"name", channel}, {"error", "the script message channel could not be registered"}});
    }
    const std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(c.content, signal.c_str(), G_CALLBACK(onScriptMessage), data);

    // A null pointer, or a WebWindow of another class, casts to null and takes the branch with no
    // related view.
    if (const auto* shared = dynamic_cast<const GtkWebWindow*>(options.sharesProcessWith)) {
      // The related view lends its process; the content manager (and so the bindings) stay ours.
      c.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", c.content, "related-view",
                                            shared->core_->view, nullptr));
    } else {
      c.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(c.content));
    }
    WebKitSettings* settings = webkit_web_view_get_settings(c.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A hidden window's page keeps polling at its own pace.
    if (!disableFeature(settings, "HiddenPageDOMTimerThrottling")) {
      logger.warn("Quorin Rededez could not keep the timers of a hidden window at full pace");
    }
    g_signal_connect(c.view, "decide-policy", G_CALLBACK(onDecidePolicy), data);
    g_signal_connect(c.view, "create", G_CALLBACK(onCreate), data);

    c.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(c.window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(c.window), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(c.window), TRUE);
    gtk_container_add(GTK_CONTAINER(c.window), GTK_WIDGET(c.view));
    g_signal_connect(c.window, "delete-event", G_CALLBACK(onDeleteEvent), data);
    g_signal_connect(c.window, "key-press-event", G_CALLBACK(onKeyPress), data);
    gtk_widget_grab_focus(GTK_WIDGET(c.view));
    gtk_widget_show_all(c.window);
  }

  ~GtkWebWindow() override {
    Core& c = *core_;
    gpointer data = &c;
    // WebKit may keep the view and its content manager a while longer: nothing may reach us.
    g_signal_handlers_disconnect_by_data(c.content, data);
    g_signal_handlers_disconnect_by_data(c.view, data);
    g_signal_handlers_disconnect_by_data(c.window, data);
    // Destroys the view with the window that contains it, which leaves only the content manager's
    // reference to give up.
    gtk_widget_destroy(c.window);
    g_object_unref(c.content);
    // Work run by dispatch may destroy the window while its closure still holds the Core, so the
    // Core must not keep pointers to destroyed widgets.
    c.window = nullptr;
    c.view = nullptr;
    c.content = nullptr;
  }

  // Refusals are logged and leave earlier bindings as they are: binding one name twice keeps the
  // first function.
  void bind(const NamedBinding& binding) override {
    Core& c = *core_;
    auto refuse = [&](std::string_view why) { c.logger.error(c.bindFailure, {{"name", binding.name}, {"error", why}}); };
    if (binding.name.empty()) return refuse("the name is empty");
    if (!binding.function) return refuse("there is no function to bind");
    if (c.bindings.contains(binding.name)) return refuse("a function of this name is already bound");
    c.bindings.emplace(binding.name, binding);
    // The script is injected when a document starts to load, so a page already loaded does not get
    // the function. Only the top frame gets it, not frames inside the page.
    const std::string source = bindingScript(binding.name, kBindingChannel);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(c.content, script);
    webkit_user_script_unref(script);
  }

  void setHtml(const std::string& html) override {
    // Raised before the load starts, because onDecidePolicy refuses the page's own load without
    // it. Both sides must use the same base address.
    core_->expectingLoad = true;
    webkit_web_view_load_html(core_->view, html.c_str(), kBaseUri);
  }

  void run() override {
    Core& c = *core_;
    if (c.terminated) return;
    c.loop = g_main_loop_new(nullptr, FALSE);
    // The loop runs on the default main context, which all windows share, so their events and
    // queued work are handled here too.
    g_main_loop_run(c.loop);
    g_main_loop_unref(c.loop);
    // Terminate tests this pointer; a stale one would make it quit a freed loop.
    c.loop = nullptr;
  }

  void dispatch(std::function<void()> work) override {
    onFirstThread([weak = std::weak_ptr<Core>(core_), work = std::move(work)] {
      // The locked pointer is held while the work runs, so the Core outlives work that destroys
      // the window.
      if (auto alive = weak.lock()) work();
    });
  }

  void evaluate(const std::string& script) override {
    onFirstThread([weak = std::weak_ptr<Core>(core_), script] {
      auto core = weak.lock();
      if (!core) return;
      // The length is passed, so the script need not end at a zero byte. With no callback given,
      // its result and errors are dropped.
      webkit_web_view_evaluate_javascript(core->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  void present() override {
    onFirstThread([weak = std::weak_ptr<Core>(core_)] {
      if (auto core = weak.lock()) gtk_window_present(GTK_WINDOW(core->window));
    });
  }

  // Queued, since the flag and the loop are first-thread state. With no loop running yet, only the
  // flag is set.
  void terminate() override {
    onFirstThread([weak = std::weak_ptr<Core>(core_)] {
      auto core = weak.lock();
      if (!core) return;
      core->terminated = true;
      if (core->loop != nullptr) g_main_loop_quit(core->loop);
    });
  }

  void onQuitShortcut(std::function<void()> callback) override {
    std::lock_guard lock(core_->quitMu);
    core_->quitCallback = std::move(callback);
  }

  void onHidden(std::function<void()> callback) override {
    std::lock_guard lock(core_->quitMu);
    core_->hiddenCallback = std::move(callback);
  }

  void setKeepAbove(bool above) override {
    onFirstThread([weak = std::weak_ptr<Core>(core_), above] {
      if (auto core = weak.lock()) gtk_window_set_keep_above(GTK_WINDOW(core->window), above ? TRUE : FALSE);
    });
  }

  // The callback goes to the heap to pass through C user data; onAsyncScriptDone deletes it.
  void runAsyncScriptForTesting(const std::string& body, std::function<void(base::Result<std::string>)> done) override {
    webkit_web_view_call_async_javascript_function(core_->view, body.data(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, onAsyncScriptDone,
                                                   new std::function<void(base::Result<std::string>)>(std::move(done)));
  }

 private:
  // The only strong reference: queued work and blocking calls hold weak ones, so they find out
  // when the window is gone.
  std::shared_ptr<Core> core_;
};

}  // namespace

// Unlike gtk_init, this call reports a missing display instead of ending the process.
bool WebWindow::initialize() { return gtk_init_check(nullptr, nullptr) == TRUE; }

std::unique_ptr<WebWindow> WebWindow::create(const WebWindowOptions& options, connectlog::Logger& logger) {
  return std::make_unique<GtkWebWindow>(options, logger);
}

int WebWindow::blockingCallsInFlightForTesting() { return blockingCallsInFlight.load(); }

}  // namespace desktop
