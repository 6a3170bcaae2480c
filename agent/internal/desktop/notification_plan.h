#pragma once

// What the desktop notifications say and when, without the notification service: a transfer that
// completes or fails gives one notification; the members of a batch (rows sharing a batchId) give
// one together, once every member has finished. Cancelled transfers alone say nothing: the user
// chose that.

#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/internal/connectbridge/history.h"
#include "agent/internal/connectbridge/session.h"

namespace desktop {

// What a click on a notification opens: kind "transfer" or "batch" with its id; an empty kind for
// transfers the list no longer shows.
struct NotificationTarget {
  std::string kind;
  std::string id;
  bool operator==(const NotificationTarget&) const = default;
};

struct TransferNotification {
  std::string summary;
  std::string body;
  NotificationTarget target;
  bool operator==(const TransferNotification&) const = default;
};

// Not thread-safe: one notifier thread feeds it.
class NotificationPlanner {
 public:
  // One round: the transitions heard since the last round, in order, then the transfer list as it
  // was listed after them. Returns what to show, in the order the groups finished.
  std::vector<TransferNotification> update(const std::vector<connectbridge::TransferTransition>& transitions,
                                           const std::vector<connectbridge::TransferSummary>& rows);

 private:
  // Each transfer's latest row: from the list, or, once the list stops showing it (a list that
  // drops successful transfers at once), from the transitions heard since.
  std::unordered_map<std::string, connectbridge::TransferSummary> known_;
  // Groups ("batch:<id>" or "transfer:<id>") whose end has been dealt with, until a member starts
  // over.
  std::unordered_set<std::string> settled_;
};

}  // namespace desktop
