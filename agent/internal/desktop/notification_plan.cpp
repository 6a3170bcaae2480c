/*
 * Turns transfer state changes and the transfer list into the texts to show. Each round stores the
 * listed rows, applies the transitions on top and collects the groups, a lone transfer or a batch,
 * in which something finished. A group that has ended as a whole gets its text from single or
 * batch and is marked settled, which keeps it quiet until a member starts over. Finished ids with
 * no known row are told together by unlisted. Rows the list has dropped are kept until their group
 * is settled, so a later text can still name them.
 */
#include "agent/internal/desktop/notification_plan.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace desktop {
namespace {

using connectbridge::isFinishedState;
using connectbridge::TransferSummary;

// The prefixes keep a transfer and a batch with equal ids apart: "b1" gives "transfer:b1" for the
// one and "batch:b1" for the other.
std::string groupOf(const TransferSummary& row) {
  return row.batchId.empty() ? "transfer:" + row.transferId : "batch:" + row.batchId;
}

// "Upload", "Download", or "Transfer" for anything else (a batch of both, or unknown).
std::string_view noun(std::string_view operation) {
  if (operation == connectbridge::kOperationUpload) return "Upload";
  if (operation == connectbridge::kOperationDownload) return "Download";
  return "Transfer";
}

std::string_view pastTense(std::string_view operation) {
  if (operation == connectbridge::kOperationUpload) return "uploaded";
  if (operation == connectbridge::kOperationDownload) return "downloaded";
  return "transferred";
}

std::string count(std::int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The row's file name wins, then the name made from its path, then the transfer id.
std::string nameOf(const TransferSummary& row) {
  if (!row.fileName.empty()) return row.fileName;
  std::string name = connectbridge::displayName(row.path);
  return name.empty() ? row.transferId : name;
}

struct Tally {
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t cancelled = 0;
  std::int64_t total() const { return completed + failed + cancelled; }
  // Other states add nothing, so total() counts only the members that ended in one of these three.
  void add(std::string_view state) {
    if (state == connectbridge::kStateCompleted) ++completed;
    if (state == connectbridge::kStateFailed) ++failed;
    if (state == connectbridge::kStateCancelled) ++cancelled;
  }
};

// Gives an empty vector for any state but completed and failed, which is how a cancelled transfer
// stays silent.
std::vector<TransferNotification> single(const TransferSummary& row) {
  const std::string name = nameOf(row);
  if (row.state == connectbridge::kStateCompleted) {
    return {{fmt::format("{} complete", noun(row.operation)), name, {"transfer", row.transferId}}};
  }
  if (row.state == connectbridge::kStateFailed) {
    std::string body = row.error.empty() ? name : fmt::format("{}: {}", name, row.error);
    return {{fmt::format("{} failed", noun(row.operation)), std::move(body), {"transfer", row.transferId}}};
  }
  return {};
}

// Needs at least one member, all of one batch: the first gives the batch id and the starting
// operation.
std::vector<TransferNotification> batch(const std::vector<const TransferSummary*>& members) {
  Tally tally;
  std::string operation = members.front()->operation;
  std::string label;
  for (const TransferSummary* member : members) {
    tally.add(member->state);
    // Once cleared the operation stays empty, since later members differ from it too or are empty
    // themselves. A mixed batch therefore reads "Transfer" and "transferred".
    if (member->operation != operation) operation.clear();
    if (label.empty()) label = member->batchLabel;
  }
  if (tally.completed == 0 && tally.failed == 0) return {};
  const std::string prefix = label.empty() ? std::string() : label + ": ";
  const std::string files = count(tally.total(), "file", "files");
  std::string summary;
  std::string body;
  // One failure makes the whole batch failed. With one failed, one uploaded and one cancelled
  // under the label Holiday, the body becomes "Holiday: 1 of 3 files failed, 1 uploaded, 1
  // cancelled".
  if (tally.failed > 0) {
    summary = fmt::format("{} failed", noun(operation));
    body = fmt::format("{}{} of {} failed", prefix, tally.failed, files);
    if (tally.completed > 0) body += fmt::format(", {} {}", tally.completed, pastTense(operation));
  } else {
    summary = fmt::format("{} complete", noun(operation));
    body = tally.cancelled == 0 ? fmt::format("{}{} {}", prefix, files, pastTense(operation))
                                : fmt::format("{}{} of {} {}", prefix, tally.completed, files, pastTense(operation));
  }
  if (tally.cancelled > 0) body += fmt::format(", {} cancelled", tally.cancelled);
  return {{std::move(summary), std::move(body), {"batch", members.front()->batchId}}};
}

// Transfers that finished without the list ever showing them: only their ids and states are known.
std::vector<TransferNotification> unlisted(const std::vector<connectbridge::TransferTransition>& finished) {
  Tally tally;
  for (const auto& t : finished) tally.add(t.to);
  // Cancelled transfers stay out of the number: two completed and one cancelled give "2 transfers
  // finished".
  const std::int64_t ended = tally.completed + tally.failed;
  if (ended == 0) return {};
  NotificationTarget target;
  // Only a single ended transfer can be opened by a click; for several the target stays empty.
  if (ended == 1) {
    const auto shown =
        std::ranges::find_if(finished, [](const auto& t) { return t.to != connectbridge::kStateCancelled; });
    target = {"transfer", shown->transferId};
  }
  if (tally.failed > 0) {
    return {{"Transfer failed",
             ended == 1 ? std::string("A transfer failed")
                        : fmt::format("{} of {} failed", tally.failed, count(ended, "transfer", "transfers")),
             std::move(target)}};
  }
  return {{"Transfer complete",
           ended == 1 ? std::string("A transfer finished") : fmt::format("{} transfers finished", ended),
           std::move(target)}};
}

}  // namespace

// Rows go in before the transitions, so that a transition can find its group. Only transitions
// make candidates: a finished row that is merely listed says nothing.
std::vector<TransferNotification> NotificationPlanner::update(
    const std::vector<connectbridge::TransferTransition>& transitions, const std::vector<TransferSummary>& rows) {
  std::unordered_set<std::string> listed;
  for (const TransferSummary& row : rows) {
    listed.insert(row.transferId);
    known_[row.transferId] = row;
  }

  std::vector<std::string> candidates;
  std::vector<connectbridge::TransferTransition> unknownFinished;
  for (const auto& t : transitions) {
    const auto known = known_.find(t.transferId);
    if (known == known_.end()) {
      if (!isFinishedState(t.to)) continue;
      // The last word on each id counts.
      std::erase_if(unknownFinished, [&](const auto& u) { return u.transferId == t.transferId; });
      unknownFinished.push_back(t);
      continue;
    }
    TransferSummary& row = known->second;
    // A listed row is newer than any transition heard before the listing.
    if (!listed.contains(t.transferId)) {
      row.state = t.to;
      if (!t.error.empty()) row.error = t.error;
    }
    std::string group = groupOf(row);
    if (!isFinishedState(t.to)) {
      // Reopens the group. If it became a candidate earlier in this round it stays one, and the
      // check of its members' states below holds it back.
      settled_.erase(group);
    } else if (std::ranges::find(candidates, group) == candidates.end()) {
      candidates.push_back(std::move(group));
    }
  }

  std::vector<TransferNotification> out;
  for (const std::string& group : candidates) {
    if (settled_.contains(group)) continue;
    std::vector<const TransferSummary*> members;
    // The largest total any member declares counts: two finished rows declaring 3 keep waiting for
    // the third.
    std::int64_t declared = 0;
    for (const auto& [id, row] : known_) {
      if (groupOf(row) != group) continue;
      members.push_back(&row);
      declared = std::max(declared, row.batchTotal);
    }
    // A batch may still be growing: it ends when it holds as many members as it declares.
    const bool ended = std::ranges::all_of(members, [](const auto* row) { return isFinishedState(row->state); }) &&
                       (members.front()->batchId.empty() || std::ssize(members) >= declared);
    if (!ended) continue;
    // Done even when no text follows, as for a batch cancelled whole, so that its rows can be
    // forgotten too.
    settled_.insert(group);
    // A stable order, whatever the map's: by transfer id.
    std::ranges::sort(members, {}, [](const TransferSummary* row) -> const std::string& { return row->transferId; });
    auto shown = members.front()->batchId.empty() ? single(*members.front()) : batch(members);
    std::ranges::move(shown, std::back_inserter(out));
  }
  std::ranges::move(unlisted(unknownFinished), std::back_inserter(out));

  // Forget what the list no longer shows once its group is dealt with.
  std::erase_if(known_, [&](const auto& entry) {
    return !listed.contains(entry.first) && settled_.contains(groupOf(entry.second));
  });
  // Must follow the removal of rows above, which decides which groups still have a member.
  std::erase_if(settled_, [&](const std::string& group) {
    return std::ranges::none_of(known_, [&](const auto& entry) { return groupOf(entry.second) == group; });
  });
  return out;
}

}  // namespace desktop
