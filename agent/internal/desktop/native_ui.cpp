#include "agent/internal/desktop/native_ui.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/internal/desktop/detail_windows.h"
#include "agent/internal/desktop/main_window_api.h"
#include "agent/internal/desktop/pages.h"
#include "agent/internal/desktop/quit_requester.h"
#include "agent/internal/desktop/tray.h"
#include "agent/internal/desktop/tray_tooltip.h"
#include "agent/internal/desktop/web_window.h"

namespace desktop {

namespace {

constexpr std::string_view kShowSettingsScript = "window.showSettingsPanel && window.showSettingsPanel()";

// The quit flag, the shutdown signal and the once-guarded shutdown function. Shared with every task
// that may still call it after the interface has returned (a quit dialog left open, the installer).
struct Shutdown {
  explicit Shutdown(const base::Context& application) : context(base::withCancel(application)) {}

  std::atomic<bool> quit{false};
  base::Signal signal;
  // Ends with the application or at shutdown: work the interface started (an update download)
  // stops with it.
  base::Context context;
  std::once_flag once;

  void request() {
    std::call_once(once, [this] {
      quit.store(true);
      signal.close();
      context.cancel();
    });
  }
};

// Runs `work` on a task of its own that the first thread never waits for.
void startTask(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// The main window while one is open, for the settings that apply to it and the work it runs on
// the first thread.
struct CurrentWindow {
  std::mutex mu;
  WebWindow* window = nullptr;

  void keepAbove(bool above) {
    std::lock_guard lock(mu);
    if (window != nullptr) window->setKeepAbove(above);
  }
  // Dropped when no window is open: the interface is shutting down.
  void dispatch(std::function<void()> work) {
    std::lock_guard lock(mu);
    if (window != nullptr) window->dispatch(std::move(work));
  }
  const WebWindow* get() {
    std::lock_guard lock(mu);
    return window;
  }
  void set(WebWindow* open) {
    std::lock_guard lock(mu);
    window = open;
  }
};

struct WindowRun {
  bool quit = false;
};

// Opens the main window, runs its event loop until it is terminated and destroys it.
// Without a tray icon a hidden window can only come back through the applications menu or a new
// start: the user is told so the first time the window is closed.
struct WithoutTray {
  std::function<bool()> trayVisible;
  std::atomic<bool> told{false};

  void windowHidden(const NativeUI& ui) {
    if (trayVisible() || told.exchange(true)) return;
    ui.logger->info("Quorin Rededez keeps running without a window or a tray icon");
    if (ui.notify) {
      ui.notify("Quorin Rededez is still running",
                "Transfers go on. Open Quorin Rededez again from the applications menu or by starting it again.");
    }
  }
};

WindowRun openMainWindow(const NativeUI& ui, const std::shared_ptr<Shutdown>& shutdown,
                         const std::function<void()>& quitByKeyboard, const MainWindowServices& services,
                         bool onSettings, WithoutTray& withoutTray, CurrentWindow& current) {
  auto window = WebWindow::create({.title = "Quorin Rededez", .width = 480, .height = 680}, *ui.logger);
  window->onHidden([&withoutTray, &ui] { withoutTray.windowHidden(ui); });
  if (auto settings = ui.engine.GetPreferences(); settings && settings->alwaysOnTop) window->setKeepAbove(true);
  for (const NamedBinding& binding : mainWindowBindings(services)) window->bind(binding);
  window->onQuitShortcut(quitByKeyboard);
  window->setHtml(std::string(kMainPageHtml));
  if (onSettings) window->evaluate(std::string(kShowSettingsScript));

  base::Signal windowDone;
  std::mutex windowMu;
  bool destroyed = false;
  std::once_flag terminated;
  WebWindow* handle = window.get();
  std::thread terminator([&] {
    base::Waiter waiter;
    waiter.add(windowDone);
    waiter.add(shutdown->signal);
    while (!windowDone.closed() && !shutdown->signal.closed()) waiter.wait();
    if (windowDone.closed()) return;
    std::lock_guard lock(windowMu);
    if (!destroyed) std::call_once(terminated, [handle] { handle->terminate(); });
  });
  std::thread watcher([&] {
    for (;;) {
      const ShowOutcome outcome = waitForShowOrShutdown(ui.queues, windowDone);
      if (outcome == ShowOutcome::Shutdown) return;
      handle->present();
      if (outcome == ShowOutcome::ShowSettings) handle->evaluate(std::string(kShowSettingsScript));
    }
  });

  current.set(handle);
  window->run();
  current.set(nullptr);
  WindowRun run{.quit = shutdown->quit.load()};
  windowDone.close();
  terminator.join();
  watcher.join();
  {
    std::lock_guard lock(windowMu);
    destroyed = true;
    window.reset();
  }
  return run;
}

}  // namespace

int transfersInFlight(connectbridge::Engine& engine) { return connectbridge::countInFlight(engine.ListTransfers()); }

bool runNativeUI(const NativeUI& ui) {
  if (!WebWindow::initialize()) return false;
  auto shutdown = std::make_shared<Shutdown>(ui.application);
  CurrentWindow currentWindow;
  auto quitRequester = std::make_shared<QuitRequester>(
      [&engine = ui.engine] { return transfersInFlight(engine); },
      [&dialogs = ui.dialogs](const std::string& title, const std::string& message, const std::string& yes,
                              const std::string& no) { return dialogs.confirm(title, message, yes, no); },
      [shutdown] { shutdown->request(); }, *ui.logger);
  const std::function<void()> quitByKeyboard = [quitRequester] {
    startTask([quitRequester] { quitRequester->request("keyboard"); });
  };
  // Owns what it uses: a tray task running it may outlive this function.
  auto checkForUpdate = [check = ui.checkForUpdate, shutdown] {
    return check(shutdown->context, [shutdown] { shutdown->request(); });
  };
  auto detailWindows = std::make_unique<DetailWindows>(DetailWindowsSetup{
      .services = {.engine = ui.engine, .reveal = ui.reveal},
      .logger = *ui.logger,
      .makeWindow = [&logger = *ui.logger](const WebWindowOptions& options) { return WebWindow::create(options, logger); },
      .dispatch = [&currentWindow](std::function<void()> work) { currentWindow.dispatch(std::move(work)); },
      .sharesProcessWith = [&currentWindow] { return currentWindow.get(); },
      .quitShortcut = quitByKeyboard,
  });
  ui.queues.details->serve([&detailWindows](const std::string& kind, const std::string& id) {
    detailWindows->open({.kind = kind, .id = id});
  });
  const MainWindowServices services{
      .engine = ui.engine,
      .dialogs = ui.dialogs,
      .logger = *ui.logger,
      .level = ui.level,
      .logFile = ui.logFile,
      .version = ui.version,
      .reveal = ui.reveal,
      .openDetail = [&detailWindows](const std::string& kind,
                                     const std::string& id) { detailWindows->open({.kind = kind, .id = id}); },
      .checkForUpdate = checkForUpdate,
      .preferencesSaved =
          [&currentWindow](const connectprefs::Preferences& saved) { currentWindow.keepAbove(saved.alwaysOnTop); },
  };

  std::unique_ptr<Tray> tray;
  if (auto made = Tray::create({.version = ui.version,
                                .queues = ui.queues,
                                .quitRequester = quitRequester,
                                .checkForUpdate = checkForUpdate},
                               ui.logger)) {
    tray = std::move(*made);
  } else {
    ui.logger->warn("Quorin Rededez could not show its tray item", {{"error", made.error()}});
  }
  base::Signal tooltipStop;
  std::thread tooltips([&] {
    if (tray) runTrayTooltipLoop(ui.engine, tooltipStop, [&tray](const std::string& text) { tray->setTooltip(text); });
  });

  // The application's end ends the interface.
  std::thread contextWatcher([application = ui.application, shutdown] {
    base::Waiter waiter;
    waiter.add(application);
    waiter.add(shutdown->signal);
    while (!application.done().closed() && !shutdown->signal.closed()) waiter.wait();
    shutdown->request();
  });

  WithoutTray withoutTray{.trayVisible = [&tray] { return tray && tray->trayVisible(); }};
  bool onSettings = false;
  for (;;) {
    (void)ui.queues.window.tryTake();  // served by the window that opens now
    if (openMainWindow(ui, shutdown, quitByKeyboard, services, onSettings, withoutTray, currentWindow).quit) break;
    const ShowOutcome next = waitForShowOrShutdown(ui.queues, shutdown->signal);
    if (next == ShowOutcome::Shutdown) break;
    onSettings = next == ShowOutcome::ShowSettings;
  }
  shutdown->request();
  ui.queues.details->serve({});
  detailWindows.reset();
  contextWatcher.join();
  tooltipStop.close();
  tooltips.join();
  tray.reset();
  return true;
}

}  // namespace desktop
