#pragma once

// Transfer sessions: the bootstrap of a transfer by its credential, the authorization of every
// later request about it, its status, and what pages and windows do to it (cancel, pause, resume,
// its own speed limit).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/connectbridge/answer.h"
#include "agent/internal/connectbridge/engine_core.h"

namespace connectbridge {

// A page's request about one transfer, as its route decoded it.
struct TransferCall {
  std::string transferId;
  // The token of the "Authorization: Bearer" header; empty when there is none.
  std::string token;
  // Ends when the request does.
  const base::Context& context;
};

// Compares the SHA-256 digests of both texts in full, so the time taken says nothing about where
// they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// A value, or the answer that refused the request.
template <class T>
using Answered = std::expected<T, Answer>;

class TransferSessions {
 public:
  explicit TransferSessions(EngineCore& core) : core_(core) {}

  // Starts the transfer over with a fresh session; 400 for a payload about another transfer,
  // with an unknown operation, without credentials or already expired; 410 when it is cancelled.
  Answer bootstrap(const std::string& id, const directTransferAccess& access);
  Answer status(const TransferCall& call);
  Answer cancel(const TransferCall& call);

  // The session the call may use: 404 (410 when recorded as cancelled) without one, 401 for a
  // wrong token or an expired credential (whose session goes). With `operation`, a transfer of the
  // other operation counts as none.
  Answered<std::shared_ptr<bridgeSession>> authorize(const TransferCall& call, std::string_view operation = {});
  // An upload that is not cancelled, nor its batch.
  Answered<std::shared_ptr<bridgeSession>> authorizeUploadData(const TransferCall& call);
  // The answer about a transfer without a session: 410 when it is recorded as cancelled, else 404.
  Answer noSession(std::string_view id) const;
  // 410 for a cancelled session, transfer or batch.
  std::optional<Answer> refuseIfCancelled(bridgeSession& session) const;
  // The agent no longer knows a transfer it accepted before: cancel it and say so.
  bool revokeIfAssignmentGone(const std::string& id, bridgeSession& session, const base::Error& error);

  // Stops a transfer in flight (a finished one stays as it is) and the waiting web batches of its
  // batch; "lease:<id>" names a waiting web batch alone. Fails with "no active transfer with this
  // ID" or "no waiting web transfer with this ID", changing nothing.
  base::Status cancelTransfer(const std::string& id);
  // Hold and release a transfer that is moving bytes, and cap its own rate (0 or less: no cap).
  // Each fails with "no active transfer with this ID" or "this transfer has not started moving
  // bytes yet"; pausing and resuming also with "this transfer cannot be paused or resumed in its
  // current state" unless it is transferring or paused (transfer_controls.cpp).
  base::Status pause(const std::string& id) { return setPaused(id, true); }
  base::Status resume(const std::string& id) { return setPaused(id, false); }
  base::Status setSpeedLimit(const std::string& id, std::int64_t bytesPerSecond);

 private:
  base::Status setPaused(const std::string& id, bool paused);

  EngineCore& core_;
};

}  // namespace connectbridge
