#pragma once

// Desktop notifications for transfers that complete or fail (libnotify), shown when the user's
// preference `transferStatusNotifications` is on. The engine's transition observer feeds a queue
// of the notifier's own; the notifier's thread lists the transfers, decides with
// NotificationPlanner, and talks to the notification server, so neither a transfer's lock nor the
// toolkit's thread ever waits on the server.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/connectbridge/engine.h"
#include "agent/internal/connectbridge/session.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/desktop/notification_plan.h"

namespace desktop {

inline constexpr std::string_view kNoNotificationServerMessage =
    "Quorin Rededez found no notification server; transfer notifications are not shown";

class TransferNotifier {
 public:
  // Starts the notifier's thread. `onClick` runs on that thread when the user clicks a
  // notification, with the transfer or batch it is about; it must not wait long. `iconPath` may be
  // empty.
  TransferNotifier(connectbridge::Engine& engine, connectlog::Logger& logger,
                   std::function<void(const NotificationTarget&)> onClick, std::string iconPath = {});
  // Stops the thread; the observer drops whatever it hears afterwards.
  ~TransferNotifier();
  TransferNotifier(const TransferNotifier&) = delete;
  TransferNotifier& operator=(const TransferNotifier&) = delete;

  // For the engine: queues the transition and returns at once. It may outlive the notifier.
  connectbridge::TransitionObserver observer() const;
  // Any thread: shows a notice of the application's own, whatever the transfer preference says;
  // clicking it shows the main window.
  void notice(std::string summary, std::string body);

  struct Inbox;
  struct Worker;

 private:
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace desktop
