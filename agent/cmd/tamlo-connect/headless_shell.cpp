/*
 * Keeps the application alive without windows by waiting on three sources: the application's
 * context, show requests and quit requests. showWindow() and quit() just post to mailboxes, and
 * the thread inside run() takes the posts out and acts on them.
 */
#include "agent/cmd/tamlo-connect/headless_shell.h"

#include <variant>

#include "agent/cmd/tamlo-connect/system_dialogs.h"
#include "agent/internal/base/mailbox.h"

namespace tamlo {

namespace {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(std::shared_ptr<connectlog::Logger> logger) : logger_(std::move(logger)) {}

  std::shared_ptr<connectbridge::Dialogs> dialogs() override { return dialogs_; }
  void showWindow() override { showRequests_.post({}); }
  void quit() override { quitRequests_.post({}); }

  void run(const base::Context& application) override {
    base::Waiter waiter;
    waiter.add(application);
    waiter.add(showRequests_);
    waiter.add(quitRequests_);
    // Both end conditions are tested before the first wait, so a quit posted ahead of run() ends
    // it at once. Each wake-up comes back here to find out which source caused it.
    while (!application.done().closed() && !quitRequests_.tryTake()) {
      if (showRequests_.tryTake()) logger_->info("Quorin Rededez was asked to show its window but runs without one");
      waiter.wait();
    }
  }

 private:
  std::shared_ptr<connectlog::Logger> logger_;
  std::shared_ptr<SystemDialogs> dialogs_ = std::make_shared<SystemDialogs>();
  // A burst of requests waits as one.
  base::Mailbox<std::monostate> showRequests_;
  base::Mailbox<std::monostate> quitRequests_;
};

}  // namespace

std::unique_ptr<Shell> headlessShell(std::shared_ptr<connectlog::Logger> logger) {
  return std::make_unique<HeadlessShell>(std::move(logger));
}

}  // namespace tamlo
