#include "agent/cmd/tamlo-connect/headless_shell.h"

#include <variant>

#include "agent/internal/base/mailbox.h"

#include "agent/internal/nativedialog/dialog.h"

namespace tamlo {

namespace {

class SystemDialogs final : public connectbridge::Dialogs {
 public:
  base::Result<connectbridge::DialogChoice> saveFile(const std::string& name, const std::string& folder) override {
    return nativedialog::SaveFile(name, folder);
  }
  base::Result<connectbridge::DialogChoice> chooseFile(const std::string& prompt, const std::string& folder) override {
    return nativedialog::ChooseFile(prompt, folder);
  }
  base::Result<connectbridge::DialogChoice> chooseDirectory(const std::string& folder) override {
    return nativedialog::ChooseDirectory(folder);
  }
  base::Result<bool> confirm(const std::string& title, const std::string& message, const std::string& confirmLabel,
                             const std::string& cancelLabel) override {
    return nativedialog::Confirm(title, message, confirmLabel, cancelLabel);
  }
};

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
