/*
 * Decides which calls may reach a transfer and carries out bootstraps and cancellations. bootstrap
 * checks a payload and puts a new session into the registry; authorize later matches calls against
 * that session's credentials and hands it to the status, cancel and upload paths. A cancellation
 * lives in two places, the session's own status and a record in the registry that outlasts the
 * session. Stopping a running transfer writes both, in that order, with the session's mutex let go
 * before the registry is called.
 */
#include "agent/internal/connectbridge/transfer_sessions.h"

#include <gnutls/crypto.h>

#include <array>

#include "agent/internal/connectbridge/retry_basics.h"

namespace connectbridge {

namespace {

constexpr std::string_view kNoSession = "no Quorin Rededez session is bootstrapped for this transfer";

// A missing expiry counts as expired, and so does the exact moment: a token that expires at
// 12:00:00 is refused at 12:00:00.
bool expired(const transfer::ConnectCredentials& creds, base::Time now) {
  return !creds.TokenExpiresAt || !(now < *creds.TokenExpiresAt);
}

// The bootstrap's new status: uploads know their size from the payload, downloads only once the
// agent's manifest arrives.
transferStatus idleStatus(const directTransferAccess& access) {
  transferStatus status;
  status.state = kStateIdle;
  status.fileName = displayName(access.path);
  if (access.operation == kOperationUpload) {
    status.totalBytes = access.folderTotalBytes;
    status.filesTotal = access.folderFiles;
  }
  return status;
}

}  // namespace

// Compares SHA-256 digests instead of the texts, so inputs of different lengths still give two
// arrays of 32 bytes to compare.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  std::array<unsigned char, 32> digestA{};
  std::array<unsigned char, 32> digestB{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, a.data(), a.size(), digestA.data());
  gnutls_hash_fast(GNUTLS_DIG_SHA256, b.data(), b.size(), digestB.data());
  unsigned char difference = 0;
  // Differences are gathered over the whole digest with no early exit, so the loop's time does not
  // tell where the first one was.
  for (std::size_t i = 0; i < digestA.size(); ++i) difference |= digestA[i] ^ digestB[i];
  return difference == 0;
}

Answer TransferSessions::bootstrap(const std::string& id, const directTransferAccess& access) {
  if (access.transferId != id) return answerError(400, "session payload does not match the requested transfer");
  if (access.operation != kOperationUpload && access.operation != kOperationDownload) {
    return answerError(400, "session payload has an unsupported operation");
  }
  if (!access.hasCredentials()) {
    return answerError(400, "control plane did not issue Quorin Rededez credentials for this transfer");
  }
  if (!access.expiresAt || !(core_.now() < *access.expiresAt)) {
    return answerError(400, "session credential has already expired");
  }
  // This finds a cancellation even when its session is already gone. replace then checks the live
  // session's own status under the registry's lock, which also catches a cancel that arrives
  // between the two steps.
  if (auto reason = core_.transfers.cancelledReason(id, access.batchId)) return answerCancelledRecord(*reason);

  // agentAccepted is carried over from the old session. Starting again at false would make
  // revokeIfAssignmentGone take a lost assignment for one that has not arrived yet.
  const auto cancelled = core_.transfers.replace(id, [&](bool agentAccepted) {
    return std::make_shared<bridgeSession>(access.credentials(), idleStatus(access),
                                           transferBatch{.ID = access.batchId,
                                                         .Label = access.batchLabel,
                                                         .TotalBytes = access.folderTotalBytes,
                                                         .Total = access.batchTotal},
                                           access.folderRoot, agentAccepted, core_.onTransition);
  });
  if (cancelled) return answerTransferCancelled(*cancelled);
  return answerNoContent();
}

Answer TransferSessions::noSession(std::string_view id) const {
  // Without a session no batch ID is known, so only the transfer's own record can match.
  if (auto reason = core_.transfers.cancelledReason(id, {})) return answerCancelledRecord(*reason);
  return answerError(404, kNoSession);
}

Answered<std::shared_ptr<bridgeSession>> TransferSessions::authorize(const TransferCall& call,
                                                                     std::string_view operation) {
  const std::string& id = call.transferId;
  std::shared_ptr<bridgeSession> session = core_.transfers.find(id);
  if (!session) return std::unexpected(noSession(id));
  bool tokenMatches = false;
  bool credentialExpired = false;
  bool sameOperation = false;
  {
    // The three results are taken under one lock but answered after it, because evict takes the
    // registry's lock and then this session's mutex.
    std::lock_guard lock(session->mu);
    credentialExpired = expired(session->creds, core_.now());
    tokenMatches = !call.token.empty() && constantTimeEqual(call.token, session->creds.Token);
    // An empty operation accepts either kind of session; status and cancel rely on this.
    sameOperation = operation.empty() || session->creds.Operation == operation;
  }
  if (credentialExpired) {
    core_.transfers.evict(id, session);
    return std::unexpected(answerError(401, "session credential has expired"));
  }
  if (!tokenMatches) return std::unexpected(answerError(401, "transfer token is invalid"));
  // A session of the other kind gets the same answer as no session at all.
  if (!sameOperation) return std::unexpected(answerError(404, kNoSession));
  return session;
}

Answered<std::shared_ptr<bridgeSession>> TransferSessions::authorizeUploadData(const TransferCall& call) {
  auto session = authorize(call, kOperationUpload);
  if (!session) return session;
  // authorize itself lets cancelled sessions through, so that their status can still be read;
  // upload data needs this extra check.
  if (auto refused = refuseIfCancelled(**session)) return std::unexpected(std::move(*refused));
  return session;
}

// Asks the session first and the records second, since a record can name the transfer or its whole
// batch while this session's own status is not cancelled.
std::optional<Answer> TransferSessions::refuseIfCancelled(bridgeSession& session) const {
  if (auto reason = session.sessionCancelled()) return answerTransferCancelled(*reason);
  std::string id;
  std::string batchID;
  {
    // The IDs are copied so that the session's mutex is free again before the registry is asked.
    std::lock_guard lock(session.mu);
    id = session.creds.TransferID;
    batchID = session.batch.ID;
  }
  if (auto reason = core_.transfers.cancelledReason(id, batchID)) return answerCancelledRecord(*reason);
  return std::nullopt;
}

// True means the error ended the transfer for good; false leaves the session as it was, for the
// caller to handle the error.
bool TransferSessions::revokeIfAssignmentGone(const std::string& id, bridgeSession& session, const base::Error& error) {
  if (!isAssignmentNotReady(error)) return false;
  {
    std::lock_guard lock(session.mu);
    // Before any agent accepted the transfer, its assignment may simply not have arrived yet.
    if (!session.agentAccepted) return false;
    // A session that is already cancelled keeps its first reason, while the record below is
    // written in both cases.
    if (session.status.state != kStateCancelled) {
      session.markSessionCancelledLocked(std::string(kServerRevokedReason), core_.now());
    }
  }
  core_.transfers.tombstoneTransfer(id, kServerRevokedReason);
  core_.logger->warn("Quorin Rededez stopped a transfer the storage no longer has an assignment for",
                     {{"transfer_id", id}, {"error", error}});
  return true;
}

Answer TransferSessions::status(const TransferCall& call) {
  auto session = authorize(call);
  if (!session) return std::move(session.error());
  return answerJSON(200, (*session)->currentStatus());
}

Answer TransferSessions::cancel(const TransferCall& call) {
  auto session = authorize(call);
  if (!session) return std::move(session.error());
  // The session is looked up again by ID here, so one that left the registry since authorize gives
  // a 404.
  if (auto cancelled = cancelTransfer(call.transferId); !cancelled)
    return answerError(404, cancelled.error().message());
  // The pointer from authorize keeps the session readable. For a transfer that had already
  // finished, this is its unchanged final status.
  return answerJSON(200, (*session)->currentStatus());
}

// Handles two kinds of ID. One with the lease prefix names a batch that still waits, and the rest
// of the ID is looked up among the leases. Any other must belong to a live session. A batch record
// is written only when cancelBatch reports success, as it would also refuse later bootstraps of
// that batch.
base::Status TransferSessions::cancelTransfer(const std::string& id) {
  if (std::string_view(id).starts_with(kLeaseTransferIDPrefix)) {
    const std::string_view leaseID = std::string_view(id).substr(kLeaseTransferIDPrefix.size());
    if (!core_.leases.cancel(leaseID)) return base::fail("no waiting web transfer with this ID");
    core_.logger->info("Quorin Rededez stopped a waiting web transfer batch", {{"lease", leaseID}});
    return {};
  }
  auto found = core_.transfers.byID(id);
  if (!found) return base::fail(std::move(found.error()));
  bridgeSession& session = **found;

  std::string batchID;
  bool cancelledNow = false;
  {
    std::lock_guard lock(session.mu);
    batchID = session.batch.ID;
    // A finished status is not overwritten and gets no record, so a completed transfer stays
    // completed when someone cancels it late.
    if (!isFinishedState(session.status.state)) {
      session.markSessionCancelledLocked("", core_.now());
      cancelledNow = true;
    }
  }
  if (cancelledNow) core_.transfers.tombstoneTransfer(id, kStoppedInBridgeReason);
  // Also for a finished transfer: the rest of its batch may still wait for a slot.
  if (core_.leases.cancelBatch(batchID)) core_.transfers.tombstoneBatch(batchID, kStoppedInBridgeReason);
  core_.logger->info("Quorin Rededez cancelled a transfer", {{"transfer_id", id}, {"batch_id", batchID}});
  return {};
}

}  // namespace connectbridge
