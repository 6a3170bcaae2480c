// Transfer sessions: the bootstrap of a transfer by its credential, the authorization of every
// later request about it, its status and its cancellation.
#include "agent/internal/connectbridge/bridge.h"

namespace connectbridge {

namespace {

// 1 << 20 is 1,048,576 bytes, the bound readBody gets for a bootstrap payload.
constexpr std::size_t kSessionPayloadLimit = 1 << 20;
constexpr std::string_view kNoSession = "no Quorin Rededez session is bootstrapped for this transfer";

// A body that cannot be read and one that does not decode both end as nullopt, so handleSession
// gives the same 400 for either.
std::optional<directTransferAccess> readSessionPayload(httpserver::Request& request) {
  auto body = request.readBody(kSessionPayloadLimit);
  if (!body) return std::nullopt;
  auto decoded = base::json::decode<directTransferAccess>(*body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// A credential without an expiry counts as expired, and so does one at its exact expiry: with
// TokenExpiresAt at 12:00:00, the answer is false at 11:59:59 and true at 12:00:00.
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

// Checks the payload first and touches the session map last, so a refused bootstrap leaves an
// existing session under this ID as it was. Success answers 204 and puts a fresh idle session in
// the map.
void Bridge::handleSession(httpserver::Request& request, httpserver::Response& response) {
  const auto payload = readSessionPayload(request);
  if (!payload) {
    writeBridgeError(response, 400, "session payload is not valid JSON");
    return;
  }
  const directTransferAccess& access = *payload;
  const std::string id(request.pathValue("transferID"));
  // The session is stored under the ID from the path, so the payload must name the same transfer
  // or its credentials would be filed under another one.
  if (access.transferId != id) {
    writeBridgeError(response, 400, "session payload does not match the requested transfer");
    return;
  }
  if (access.operation != kOperationUpload && access.operation != kOperationDownload) {
    writeBridgeError(response, 400, "session payload has an unsupported operation");
    return;
  }
  if (!access.hasCredentials()) {
    writeBridgeError(response, 400, "control plane did not issue Quorin Rededez credentials for this transfer");
    return;
  }
  // Uses the same boundary as expired(), so a credential accepted here is not already refused at
  // the same instant by authorizeSession.
  if (!access.expiresAt || !(now() < *access.expiresAt)) {
    writeBridgeError(response, 400, "session credential has already expired");
    return;
  }
  if (auto reason = cancelledReason(id, access.batchId)) {
    writeCancelledRecord(response, *reason);
    return;
  }

  // Held to the end, so that finding, closing and replacing the old session is one step for anyone
  // who looks it up. The old session's lock is taken inside this one; code that holds a session's
  // lock must therefore not take mu.
  std::lock_guard lock(mu);
  bool agentAccepted = false;
  if (auto existing = sessions.find(id); existing != sessions.end()) {
    bridgeSession& old = *existing->second;
    // Ends with this block, before insert_or_assign drops the map's reference: if that was the
    // last one, the mutex is destroyed with the session and must not be locked then.
    std::lock_guard oldLock(old.mu);
    // A cancelled transfer cannot be revived by bootstrapping it again; its session stays in the
    // map and keeps its reason.
    if (old.status.state == kStateCancelled) {
      writeTransferCancelled(response, old.status.error.empty() ? kCancelledInBridgeReason : old.status.error);
      return;
    }
    // The one value carried over from the old session. Credentials, status and batch are all built
    // anew from the payload.
    agentAccepted = old.agentAccepted;
    old.closeLocked();
  }
  // insert_or_assign overwrites an existing entry, where insert would keep the old one. Requests
  // that already hold the old session keep it alive through their shared_ptr, but it is closed.
  sessions.insert_or_assign(id, std::make_shared<bridgeSession>(access.credentials(), idleStatus(access),
                                                                transferBatch{.ID = access.batchId,
                                                                              .Label = access.batchLabel,
                                                                              .TotalBytes = access.folderTotalBytes,
                                                                              .Total = access.batchTotal},
                                                                access.folderRoot, agentAccepted, onTransition));
  response.writeHeader(204);
}

// Tells a cancelled transfer apart from an unknown one. Without a session there is no batch ID to
// look up, so that argument stays empty.
void Bridge::writeNoSession(httpserver::Response& response, std::string_view id) const {
  if (auto reason = cancelledReason(id, {})) {
    writeCancelledRecord(response, *reason);
    return;
  }
  writeBridgeError(response, 404, kNoSession);
}

// Returns null only after an answer has been written, so callers just return. The state is not
// looked at, which is why the status of a cancelled transfer can still be read.
std::shared_ptr<bridgeSession> Bridge::authorizeSession(httpserver::Request& request,
                                                        httpserver::Response& response) {
  const std::string id(request.pathValue("transferID"));
  std::shared_ptr<bridgeSession> session;
  {
    // Covers only the lookup. The copied shared_ptr keeps the session alive afterwards, even if
    // another request evicts or replaces it.
    std::lock_guard lock(mu);
    if (auto found = sessions.find(id); found != sessions.end()) session = found->second;
  }
  if (!session) {
    writeNoSession(response, id);
    return nullptr;
  }
  bool tokenMatches = false;
  bool credentialExpired = false;
  {
    const std::string token = bearerToken(request);
    // Both results are taken under one lock, so they describe the same credentials. The block ends
    // before evict, which locks session->mu itself.
    std::lock_guard lock(session->mu);
    credentialExpired = expired(session->creds, now());
    tokenMatches = !token.empty() && constantTimeEqual(token, session->creds.Token);
  }
  // Expiry is answered before a wrong token, and the session leaves the map; later requests for
  // this ID then go through writeNoSession.
  if (credentialExpired) {
    evict(id, session);
    writeBridgeError(response, 401, "session credential has expired");
    return nullptr;
  }
  if (!tokenMatches) {
    writeBridgeError(response, 401, "transfer token is invalid");
    return nullptr;
  }
  return session;
}

// Adds a check of the direction to authorizeSession. A download request for an upload session gets
// the same 404 text as a transfer without a session.
std::shared_ptr<bridgeSession> Bridge::authorize(httpserver::Request& request, httpserver::Response& response,
                                                 std::string_view operation) {
  auto session = authorizeSession(request, response);
  if (!session) return nullptr;
  bool sameOperation = false;
  {
    std::lock_guard lock(session->mu);
    sameOperation = session->creds.Operation == operation;
  }
  if (!sameOperation) {
    writeBridgeError(response, 404, kNoSession);
    return nullptr;
  }
  return session;
}

std::shared_ptr<bridgeSession> Bridge::authorizeUploadData(httpserver::Request& request,
                                                           httpserver::Response& response) {
  auto session = authorize(request, response, kOperationUpload);
  if (!session || refuseIfCancelled(response, *session)) return nullptr;
  return session;
}

// Takes the two locks one after the other, not nested. The given session is closed even when the
// map already holds a newer one.
void Bridge::evict(const std::string& id, const std::shared_ptr<bridgeSession>& session) {
  {
    std::lock_guard lock(mu);
    // A session that a new bootstrap put in its place meanwhile stays.
    if (auto found = sessions.find(id); found != sessions.end() && found->second == session) sessions.erase(found);
  }
  std::lock_guard lock(session->mu);
  session->closeLocked();
}

base::Result<std::shared_ptr<bridgeSession>> Bridge::sessionByID(std::string_view id) const {
  std::lock_guard lock(mu);
  auto found = sessions.find(id);
  if (found == sessions.end()) return base::fail("no active transfer with this ID");
  return found->second;
}

void Bridge::handleStatus(httpserver::Request& request, httpserver::Response& response) {
  auto session = authorizeSession(request, response);
  if (!session) return;
  writeBridgeJSON(response, 200, session->currentStatus());
}

// The token is checked here because CancelTransfer works by ID alone. The 404 covers a session
// that left the map between the two lookups.
void Bridge::handleCancel(httpserver::Request& request, httpserver::Response& response) {
  auto session = authorizeSession(request, response);
  if (!session) return;
  if (auto cancelled = CancelTransfer(std::string(request.pathValue("transferID"))); !cancelled) {
    writeBridgeError(response, 404, cancelled.error().message());
    return;
  }
  writeBridgeJSON(response, 200, session->currentStatus());
}

// Serves two kinds of ID: one with the lease prefix names a batch that still waits, and the rest
// of the text is its lease ID; any other must belong to a session in the map.
base::Status Bridge::CancelTransfer(const std::string& id) {
  if (std::string_view(id).starts_with(kLeaseTransferIDPrefix)) {
    const std::string_view leaseID = std::string_view(id).substr(kLeaseTransferIDPrefix.size());
    if (!cancelLease(leaseID)) return base::fail("no waiting web transfer with this ID");
    logger->info("Quorin Rededez stopped a waiting web transfer batch", {{"lease", leaseID}});
    return {};
  }
  auto found = sessionByID(id);
  if (!found) return base::fail(std::move(found.error()));
  bridgeSession& session = **found;

  std::string batchID;
  bool cancelledNow = false;
  {
    std::lock_guard lock(session.mu);
    batchID = session.batch.ID;
    // A finished transfer keeps its state and gets no tombstone of its own, yet the call goes on
    // to its batch and succeeds.
    if (!isFinishedState(session.status.state)) {
      session.markSessionCancelledLocked("", now());
      cancelledNow = true;
    }
  }
  if (cancelledNow) tombstoneTransfer(id, kStoppedInBridgeReason);
  // Also for a finished transfer: the rest of its batch may still wait for a slot.
  if (cancelBatchLeases(batchID)) tombstoneBatch(batchID, kStoppedInBridgeReason);
  logger->info("Quorin Rededez cancelled a transfer", {{"transfer_id", id}, {"batch_id", batchID}});
  return {};
}

}  // namespace connectbridge
