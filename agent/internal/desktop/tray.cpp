/*
 * Shows an indicator with a menu and turns clicks into queue posts or background tasks.
 * Tray::create writes the icon file, builds indicator and menu, then watches the session bus for
 * the watcher, whose coming and going decides whether the tray counts as visible. Menu handlers
 * and watch callbacks hold a plain State pointer, good until ~Tray takes them down; queued tooltip
 * updates and the update check share ownership of the State instead. Create and destroy the tray
 * on the main loop's thread.
 */
#include "agent/internal/desktop/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <utility>

#include "agent/internal/desktop/task_group.h"
#include "agent/internal/desktop/tray_icon.h"
#include "agent/internal/desktop/tray_tooltip.h"
#include "agent/internal/desktop/xembed_tray.h"

namespace desktop {

namespace {
constexpr const char* kIndicatorId = "tamlo-connect";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// The widest title, so that hosts that show the label keep its room steady.
constexpr const char* kLabelGuide = "Quorin Rededez - 888 active transfers";
}  // namespace

// Everything but `visible` is touched on the first thread only. Queued updates and the menu's
// tasks hold a reference: an update that runs after the tray is gone finds `indicator` empty, and
// a task let go at teardown keeps what it uses.
struct Tray::State : std::enable_shared_from_this<State> {
  State(TrayMenu menu, std::shared_ptr<connectlog::Logger> logger) : menu(std::move(menu)), logger(std::move(logger)) {}

  TrayMenu menu;
  std::shared_ptr<connectlog::Logger> logger;
  AppIndicator* indicator = nullptr;
  GtkWidget* widget = nullptr;
  std::string tooltip;
  guint watcherWatch = 0;
  bool toldNoTray = false;
  std::atomic<bool> visible{true};
  // The tray's; set while the tray exists, so while its menu can be clicked.
  TaskGroup* tasks = nullptr;
};

namespace {

using State = Tray::State;

void onCheckForUpdate(GtkMenuItem*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // Owns the State because the check can outlast the tray. `tasks` may be null by the time the
  // check returns, so the task must not use it.
  state->tasks->start([state = state->shared_from_this()] {
    const install::UpdateCheckResult result = state->menu.checkForUpdate();
    state->logger->info(
        "Quorin Rededez update check finished",
        {{"update_available", result.updateAvailable}, {"status", result.status}, {"message", result.message}});
  });
}

void onViewTransfers(GtkMenuItem*, gpointer data) { static_cast<State*>(data)->menu.queues.window.post({}); }

void onSettings(GtkMenuItem*, gpointer data) { static_cast<State*>(data)->menu.queues.settings.post({}); }

void onQuit(GtkMenuItem*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // Takes only the requester along, by shared pointer: the request can wait on a confirmation for
  // longer than the tray exists.
  state->tasks->start([quitRequester = state->menu.quitRequester] { quitRequester->request("tray"); });
}

// The menu takes over the new item's floating reference, so the returned pointer is borrowed and
// lives as long as the menu holds the item.
GtkWidget* addItem(GtkWidget* menu, const std::string& title, const char* tooltip) {
  GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
  if (tooltip != nullptr) gtk_widget_set_tooltip_text(item, tooltip);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* buildMenu(State* state) {
  GtkWidget* menu = gtk_menu_new();
  // Disabled and without a handler: a D-Bus client can send "clicked" to a disabled item, and the
  // toolkit would run its handler.
  gtk_widget_set_sensitive(addItem(menu, "Version " + state->menu.version, nullptr), FALSE);
  g_signal_connect(addItem(menu, "Check for update", "Check for a newer Quorin Rededez and install it automatically"),
                   "activate", G_CALLBACK(onCheckForUpdate), state);
  g_signal_connect(addItem(menu, "View transfers", "Show the Quorin Rededez window"), "activate",
                   G_CALLBACK(onViewTransfers), state);
  g_signal_connect(addItem(menu, "Settings", "Open Quorin Rededez's settings"), "activate", G_CALLBACK(onSettings),
                   state);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  g_signal_connect(addItem(menu, "Quit Quorin Rededez", "Quit Quorin Rededez"), "activate", G_CALLBACK(onQuit), state);
  gtk_widget_show_all(menu);
  return menu;
}

void applyTooltip(State* state, const std::string& text) {
  // Repeated text stops here, so a caller may send the same tooltip often without a change going
  // out to hosts.
  if (state->indicator == nullptr || state->tooltip == text) return;
  state->tooltip = text;
  app_indicator_set_title(state->indicator, text.c_str());
  app_indicator_set_label(state->indicator, text.c_str(), kLabelGuide);
}

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<State*>(data)->visible = true;
}

// GIO also calls this when nobody owns the name as the watch starts, so a session that never had a
// watcher gets here too.
void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // Without a watcher the indicator falls back to an XEmbed icon, which needs a tray to sit in.
  const bool visible = xembedTrayPresent();
  state->visible = visible;
  // `toldNoTray` is not reset, so a watcher that comes and goes several times is reported missing
  // at most once per tray.
  if (!visible && !state->toldNoTray) {
    state->toldNoTray = true;
    state->logger->info(kNoTrayMessage);
  }
}

}  // namespace

base::Result<std::unique_ptr<Tray>> Tray::create(TrayMenu menu, std::shared_ptr<connectlog::Logger> logger) {
  // Checked up front because the menu handlers use both without a test, and only once the user
  // clicks.
  if (!menu.checkForUpdate) return base::fail("the tray needs an update check for its \"Check for update\" item");
  if (!menu.quitRequester) return base::fail("the tray needs a quit requester for its \"Quit\" item");
  // The file has to exist before the indicator is given its path. Failing here leaves no toolkit
  // object to undo.
  auto iconPath = writeTrayIcon(g_get_user_runtime_dir());
  if (!iconPath) return std::unexpected(iconPath.error());

  auto state = std::make_shared<State>(std::move(menu), std::move(logger));
  state->indicator = app_indicator_new(kIndicatorId, iconPath->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_full(state->indicator, iconPath->c_str(), "Quorin Rededez");
  state->widget = buildMenu(state.get());
  // Turns the menu's floating reference into one that the State owns and ~Tray gives back.
  g_object_ref_sink(state->widget);
  app_indicator_set_menu(state->indicator, GTK_MENU(state->widget));
  applyTooltip(state.get(), std::string(kTrayTooltipIdle));
  // Made active only with icon, menu and title in place, so that hosts get a complete item.
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  state->watcherWatch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         onWatcherAppeared, onWatcherVanished, state.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

Tray::Tray(std::shared_ptr<State> state) : state_(std::move(state)), tasks_(std::make_unique<TaskGroup>()) {
  // Runs before create returns to the main loop, so no click can be handled while `tasks` is still
  // null.
  state_->tasks = tasks_.get();
}

// The order matters. Watch, indicator and menu go first, so no callback can start another task;
// then the pointer to the group is cleared, and only then are running tasks waited for. The wait
// blocks the main loop, for at most kTrayTeardownLimit.
Tray::~Tray() {
  g_bus_unwatch_name(state_->watcherWatch);
  g_clear_object(&state_->indicator);
  gtk_widget_destroy(state_->widget);
  g_clear_object(&state_->widget);
  state_->tasks = nullptr;
  if (const int letGo = tasks_->waitFor(kTrayTeardownLimit); letGo > 0) {
    state_->logger->info("Quorin Rededez left a tray task to end by itself", {{"tasks", letGo}});
  }
}

void Tray::setTooltip(const std::string& text) {
  // The pair holds its own reference to the State and a copy of the text, so neither the tray nor
  // the caller's string has to last until the callback runs.
  auto* update = new std::pair<std::shared_ptr<State>, std::string>(state_, text);
  g_idle_add(
      [](gpointer data) -> gboolean {
        // Takes the pair back so that it is freed when the callback ends; removing the source
        // makes it run once.
        std::unique_ptr<std::pair<std::shared_ptr<State>, std::string>> update(
            static_cast<std::pair<std::shared_ptr<State>, std::string>*>(data));
        applyTooltip(update->first.get(), update->second);
        return G_SOURCE_REMOVE;
      },
      update);
}

bool Tray::trayVisible() const { return state_->visible; }

}  // namespace desktop
