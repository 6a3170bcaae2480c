/*
 * Shows desktop notifications through libnotify from a thread of its own. The observer puts
 * transitions into a shared inbox and wakes that thread's GLib loop; the loop drains them, lists
 * the transfers, asks the planner what is due and shows it if the settings allow. Clicks and
 * closes arrive on the same loop. The constructor waits until the loop exists; the destructor
 * marks the inbox stopped, has the loop quit and joins the thread. The observer holds only the
 * inbox, so a copy of it may be called after the notifier is gone.
 */
#include "agent/internal/desktop/notifications.h"

#include <glib.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace desktop {

namespace {
// Notifications the server has not closed yet stay referenced so that their clicks arrive; a
// server that never closes them must not make the list grow without end.
constexpr std::size_t kMaxOpenNotifications = 32;
constexpr const char* kAppName = "Quorin Rededez";
}  // namespace

// What the observer shares with the notifier's thread.
struct TransferNotifier::Inbox {
  // The context belongs to the inbox and so lives until the last copy of the observer is dropped.
  Inbox() : context(g_main_context_new()) {}
  ~Inbox() { g_main_context_unref(context); }

  std::mutex mu;
  std::vector<connectbridge::TransferTransition> pending;  // guarded by mu
  // True while a wake waits in the context, so a burst of transitions costs one wake and one
  // listing.
  bool wakeQueued = false;                                 // guarded by mu
  bool stopped = false;                                    // guarded by mu
  GMainContext* context;                                   // run by the notifier's thread only
  Worker* worker = nullptr;                                // read on the notifier's thread only
};

// The planner, the open notifications and the no-server flag are touched only by code running on
// the notifier's thread and need no lock.
struct TransferNotifier::Worker {
  Worker(connectbridge::Engine& engine, connectlog::Logger& logger,
         std::function<void(const NotificationTarget&)> onClick, std::string iconPath)
      : engine(engine), logger(logger), onClick(std::move(onClick)), iconPath(std::move(iconPath)) {}

  void run(const std::shared_ptr<Inbox>& inbox, std::promise<void>& started);
  void handle(std::vector<connectbridge::TransferTransition> transitions);
  void show(const TransferNotification& notification);
  void forget(NotifyNotification* notification);

  connectbridge::Engine& engine;
  connectlog::Logger& logger;
  std::function<void(const NotificationTarget&)> onClick;
  std::string iconPath;
  NotificationPlanner planner;
  // Oldest first; each entry holds one reference, which forget gives back.
  std::deque<NotifyNotification*> open;
  bool toldNoServer = false;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

namespace {

using Inbox = TransferNotifier::Inbox;
using Worker = TransferNotifier::Worker;

gboolean drain(gpointer data) {
  auto* inbox = static_cast<Inbox*>(data);
  std::vector<connectbridge::TransferTransition> transitions;
  {
    // The lock covers only the swap, so observers are not held up while the transfers are listed.
    // Clearing the flag under the same lock means that a transition arriving later queues a new
    // wake.
    std::lock_guard lock(inbox->mu);
    transitions.swap(inbox->pending);
    inbox->wakeQueued = false;
  }
  inbox->worker->handle(std::move(transitions));
  return G_SOURCE_REMOVE;
}

// Runs on the notifier's thread, and so does the click handler it calls.
void onAction(NotifyNotification*, char*, gpointer data) {
  auto* click = static_cast<std::pair<Worker*, NotificationTarget>*>(data);
  click->first->onClick(click->second);
}

void onClosed(NotifyNotification* notification, gpointer data) { static_cast<Worker*>(data)->forget(notification); }

// Both errors mean that nobody answers for the notification service on the bus. Show reports that
// once at info level, and other failures as a warning each time.
bool noServer(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

void Worker::run(const std::shared_ptr<Inbox>& inbox, std::promise<void>& started) {
  // libnotify answers its signals (clicks, closes) on the context current when it first talks to
  // the server: this thread's own.
  g_main_context_push_thread_default(inbox->context);
  notify_init(kAppName);
  loop = g_main_loop_new(inbox->context, FALSE);
  // A quit asked for between here and the start of the loop is not lost: it waits in the context
  // as a source until the loop runs it.
  started.set_value();
  g_main_loop_run(loop);
  while (!open.empty()) forget(open.front());
  notify_uninit();
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(inbox->context);
}

void Worker::handle(std::vector<connectbridge::TransferTransition> transitions) {
  // The planner runs before the settings are read, so it keeps up with the transfers while
  // notifications are off. What ended meanwhile is settled and is not announced when they are
  // turned on again.
  const std::vector<TransferNotification> due = planner.update(transitions, engine.ListTransfers());
  if (due.empty()) return;
  const auto preferences = engine.GetPreferences();
  if (!preferences) {
    logger.warn("Quorin Rededez could not read its settings to notify about a transfer",
                {{"error", preferences.error()}});
    return;
  }
  if (!preferences->transferStatusNotifications) return;
  for (const TransferNotification& notification : due) show(notification);
}

void Worker::show(const TransferNotification& notification) {
  NotifyNotification* shown = notify_notification_new(notification.summary.c_str(), notification.body.c_str(),
                                                      iconPath.empty() ? nullptr : iconPath.c_str());
  // "default" is the action for a click on the notification itself. The pair holds its own copy of
  // the target, as the notification outlives this call, and libnotify frees it through the last
  // argument.
  notify_notification_add_action(
      shown, "default", "View transfers", onAction,
      new std::pair<Worker*, NotificationTarget>(this, notification.target),
      [](gpointer data) { delete static_cast<std::pair<Worker*, NotificationTarget>*>(data); });
  g_signal_connect(shown, "closed", G_CALLBACK(onClosed), this);
  GError* error = nullptr;
  if (!notify_notification_show(shown, &error)) {
    if (noServer(error)) {
      if (!toldNoServer) logger.info(kNoNotificationServerMessage, {{"error", error->message}});
      toldNoServer = true;
    } else {
      logger.warn("Quorin Rededez could not show a notification", {{"error", error->message}});
    }
    g_error_free(error);
    g_object_unref(shown);
    return;
  }
  open.push_back(shown);
  // The 33rd open notification pushes out the oldest, whose clicks are no longer handled.
  if (open.size() > kMaxOpenNotifications) forget(open.front());
}

void Worker::forget(NotifyNotification* notification) {
  const auto it = std::ranges::find(open, notification);
  if (it == open.end()) return;
  open.erase(it);
  // Disconnected before the reference goes, so that a late close signal cannot reach this worker.
  g_signal_handlers_disconnect_by_data(notification, this);
  g_object_unref(notification);
}

TransferNotifier::TransferNotifier(connectbridge::Engine& engine, connectlog::Logger& logger,
                                   std::function<void(const NotificationTarget&)> onClick, std::string iconPath)
    : inbox_(std::make_shared<Inbox>()),
      worker_(std::make_unique<Worker>(engine, logger, std::move(onClick), std::move(iconPath))) {
  inbox_->worker = worker_.get();
  std::promise<void> started;
  worker_->thread = std::thread([this, &started] { worker_->run(inbox_, started); });
  // The loop must exist before the destructor can ask it to quit.
  started.get_future().wait();
}

TransferNotifier::~TransferNotifier() {
  {
    std::lock_guard lock(inbox_->mu);
    inbox_->stopped = true;
  }
  // Runs on the notifier's thread at default priority, ahead of a wake still queued at idle
  // priority; transitions not drained by then may go untold.
  g_main_context_invoke(
      inbox_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      worker_->loop);
  worker_->thread.join();
}

// Shows a text of the caller's own, past the planner and the notification setting. Its target is
// empty, and a click passes that on.
void TransferNotifier::notice(std::string summary, std::string body) {
  struct Notice {
    Worker* worker;
    TransferNotification notification;
  };
  // The last function frees the notice once it has been shown, or when the context is destroyed
  // before that.
  g_main_context_invoke_full(
      inbox_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* notice = static_cast<Notice*>(data);
        notice->worker->show(notice->notification);
        return G_SOURCE_REMOVE;
      },
      new Notice{worker_.get(), {.summary = std::move(summary), .body = std::move(body)}},
      [](gpointer data) { delete static_cast<Notice*>(data); });
}

connectbridge::TransitionObserver TransferNotifier::observer() const {
  return [inbox = inbox_](const connectbridge::TransferTransition& transition) {
    std::lock_guard lock(inbox->mu);
    if (inbox->stopped) return;
    inbox->pending.push_back(transition);
    if (inbox->wakeQueued) return;
    inbox->wakeQueued = true;
    GSource* wake = g_idle_source_new();
    g_source_set_callback(wake, drain, inbox.get(), nullptr);
    g_source_attach(wake, inbox->context);
    g_source_unref(wake);
  };
}

}  // namespace desktop
