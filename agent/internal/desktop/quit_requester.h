#pragma once

// The one path by which the tray's Quit item and the quit shortcut end the application: with
// transfers in progress the user confirms first; a request that comes while another is being
// handled is ignored.

#include <atomic>
#include <functional>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/connectlog/connectlog.h"

namespace desktop {

using ConfirmFunction =
    std::function<base::Result<bool>(const std::string& title, const std::string& message,
                                     const std::string& confirmLabel, const std::string& cancelLabel)>;

class QuitRequester {
 public:
  QuitRequester(std::function<int()> inFlight, ConfirmFunction confirm, std::function<void()> shutdown,
                connectlog::Logger& logger)
      : inFlight_(std::move(inFlight)), confirm_(std::move(confirm)), shutdown_(std::move(shutdown)), logger_(logger) {}

  // Runs on a task of its own (the dialog may stay on screen for 120 seconds). `source` is "tray"
  // or "keyboard".
  void request(const std::string& source);

 private:
  std::function<int()> inFlight_;
  ConfirmFunction confirm_;
  std::function<void()> shutdown_;
  connectlog::Logger& logger_;
  std::atomic<bool> prompting_{false};
};

}  // namespace desktop
