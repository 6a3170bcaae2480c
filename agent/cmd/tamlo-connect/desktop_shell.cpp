/*
 * Runs the native desktop interface on the thread that calls run(), and falls back to the headless
 * loop when that interface cannot open or no services were attached. Show requests travel to the
 * windows through queues_, while quit() cancels quit_, the context that both the windows and the
 * fallback loop watch. attach() has to come before run(), because the engine, log level, log file
 * and update check are taken from the services it stores.
 */
#include "agent/cmd/tamlo-connect/desktop_shell.h"

#include <optional>

#include "agent/cmd/tamlo-connect/headless_shell.h"
#include "agent/cmd/tamlo-connect/system_dialogs.h"
#include "agent/cmd/tamlo-connect/version.h"
#include "agent/internal/desktop/native_ui.h"
#include "agent/internal/desktop/notifications.h"

namespace tamlo {

namespace {

class DesktopShell final : public Shell {
 public:
  // headless_ is built from the member logger_, not from the parameter, which has been moved from
  // by then. This works because logger_ is declared first and so is initialized first.
  explicit DesktopShell(std::shared_ptr<connectlog::Logger> logger)
      : logger_(std::move(logger)), headless_(headlessShell(logger_)) {}

  std::shared_ptr<connectbridge::Dialogs> dialogs() override { return dialogs_; }
  void showWindow() override { queues_.window.post({}); }
  void quit() override { quit_.cancel(); }
  // Stores a copy of the struct, but its engine member is still a reference, so the engine has to
  // outlive run().
  void attach(const ShellServices& services) override { services_.emplace(services); }

  void run(const base::Context& application) override {
    // The interface ends with the application or with quit().
    quitLinked_ = application.done().subscribe([this] { quit_.cancel(); });
    // Clicking a notification opens the detail window of its transfer or batch; one about
    // transfers no longer listed shows the main window.
    std::optional<desktop::TransferNotifier> notifier;
    if (services_) {
      notifier.emplace(services_->engine, *logger_, [queues = queues_](const desktop::NotificationTarget& target) {
        if (target.kind.empty() || !queues.details->open(target.kind, target.id)) queues.window.post({});
      });
      services_->transitions.set(notifier->observer());
    }
    // Declared after notifier and so destroyed before it: on every way out of run() the relay
    // drops the notifier's observer while the notifier still exists.
    struct Unhook {
      std::optional<ShellServices>& services;
      ~Unhook() {
        if (services) services->transitions.set({});
      }
    } unhook{services_};
    if (services_ &&
        desktop::runNativeUI({.application = quit_,
                              .engine = services_->engine,
                              .dialogs = *dialogs_,
                              .logger = logger_,
                              .level = services_->level,
                              .logFile = services_->logFile,
                              .queues = queues_,
                              .version = kVersion,
                              .checkForUpdate = services_->checkForUpdate,
                              .reveal = [](const std::string& path) { return nativedialog::RevealInFileManager(path); },
                              .notify =
                                  [&notifier](const std::string& summary, const std::string& body) {
                                    if (notifier) notifier->notice(summary, body);
                                  }})) {
      return;
    }
    logger_->info("Quorin Rededez could not open its window; running without its desktop interface");
    // Waits on quit_ rather than on application, so that quit() on this shell ends the fallback
    // loop too.
    headless_->run(quit_);
  }

 private:
  std::shared_ptr<connectlog::Logger> logger_;
  std::unique_ptr<Shell> headless_;
  std::shared_ptr<SystemDialogs> dialogs_ = std::make_shared<SystemDialogs>();
  desktop::ShowQueues queues_;
  std::optional<ShellServices> services_;
  base::Context quit_ = base::withCancel(base::Context::background());
  base::Subscription quitLinked_;
};

}  // namespace

std::unique_ptr<Shell> desktopShell(std::shared_ptr<connectlog::Logger> logger) {
  return std::make_unique<DesktopShell>(std::move(logger));
}

}  // namespace tamlo
