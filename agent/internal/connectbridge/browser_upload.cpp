// Uploads whose bytes the page streams: the manifest opens the upload stream to the agent, each
// chunk request is checked and forwarded and answered after the agent's acknowledgement, and
// completion finishes the file at the agent.
#include <optional>
#include <vector>

#include "agent/internal/connectbridge/bridge.h"
#include "agent/internal/connectbridge/retry_basics.h"
#include "agent/internal/connectbridge/upload_requests.h"

namespace connectbridge {

namespace {

constexpr int kDialBudgetNewTransfer = 20;
constexpr int kDialBudgetKnownTransfer = 5;
constexpr std::string_view kNoManifestYet = "upload manifest has not been submitted yet";
// What a completion meets when a newer manifest closed the stream it went on.
constexpr std::string_view kStreamReplaced = "upload session closed";

struct manifestAnswer {
  std::int64_t chunkSizeBytes = 0;
  std::optional<std::vector<std::int64_t>> missingIndexes;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("chunkSizeBytes", &manifestAnswer::chunkSizeBytes),
                      field("missingIndexes", &manifestAnswer::missingIndexes)};
  }
};

std::optional<transfer::Manifest> readManifest(httpserver::Request& request) {
  auto body = readManifestBody(request);
  if (!body) return std::nullopt;
  auto manifest = transfer::decodeManifest(*body);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace

void Bridge::handleReceiveManifest(httpserver::Request& request, httpserver::Response& response) {
  auto session = authorizeUploadData(request, response);
  if (!session) return;
  const std::string id(request.pathValue("transferID"));
  bool folderScoped = false;
  {
    std::lock_guard lock(session->mu);
    folderScoped = session->creds.FolderScoped;
  }
  if (folderScoped) {
    writeBridgeError(response, 409, "this transfer is folder-scoped; use PUT /v1/transfers/{id}/files/manifest");
    return;
  }
  auto manifest = readManifest(request);
  if (!manifest) {
    writeBridgeError(response, 400, "manifest is not valid JSON");
    return;
  }

  transfer::ConnectCredentials creds;
  {
    std::lock_guard lock(session->mu);
    manifest->path = session->creds.Path;
    if (manifest->chunkSizeBytes < 1) manifest->chunkSizeBytes = session->creds.ChunkSizeBytes;
    // A new manifest starts over.
    if (session->upload) {
      closeWithoutWaiting(*session->upload);
      session->upload.reset();
    }
    creds = session->creds;
  }
  refreshPreferences();

  auto dialContext = session->stopContext(request.context());
  auto dialed = dialConnectUploadWithRetry(dialContext->context(), uploadDialBudget(*session), creds, *manifest);
  dialContext->cancel();
  if (!dialed) {
    logger->warn("Quorin Rededez could not start an upload session", {{"transfer_id", id}, {"error", dialed.error()}});
    writeDialFailure(response, id, *session, dialed.error());
    return;
  }

  manifestAnswer answer{.chunkSizeBytes = creds.ChunkSizeBytes};
  {
    std::lock_guard lock(session->mu);
    if (refuseNewStreamLocked(response, *session)) {
      closeWithoutWaiting(*dialed->session);
      return;
    }
    session->agentAccepted = true;
    session->upload = dialed->session;
    session->uploadStartedAt = now();
    // The transfer's own limiter exists from acceptance on, so it can be paused before any chunk.
    if (!session->uploadLimiter) session->uploadLimiter = std::make_shared<byteRateLimiter>();

    const transfer::Manifest& accepted = dialed->session->manifest;
    transferStatus status;
    status.state = kStateTransferring;
    status.fileName = displayName(accepted.path);
    status.totalBytes = accepted.size;
    status.transferredBytes = bytesAtAgent(accepted, dialed->missingIndexes);
    status.startedAtMs = base::unixMillis(session->uploadStartedAt);
    session->setStatusLocked(std::move(status), now());
  }
  if (!dialed->missingIndexes.empty()) answer.missingIndexes = std::move(dialed->missingIndexes);
  writeBridgeJSON(response, 200, answer);
}

base::Result<transfer::DialedUpload> Bridge::dialConnectUploadWithRetry(const base::Context& ctx, int attempts,
                                                                         const transfer::ConnectCredentials& creds,
                                                                         const transfer::Manifest& manifest) {
  return dialWithRetry(ctx, attempts, dialRetryPause,
                       [&] { return transfer::DialConnectUpload(ctx, creds, manifest); });
}

bool Bridge::refuseNewStreamLocked(httpserver::Response& response, bridgeSession& session) {
  if (session.status.state == kStateCancelled) {
    writeTransferCancelled(response, session.status.error.empty() ? kCancelledInBridgeReason : session.status.error);
    return true;
  }
  if (session.stopClosed) {
    // Stopped without a cancel (replaced or evicted): the same answer as a dial the stop cut.
    writeBridgeError(response, 502,
                     "could not start an upload session with the agent: " + base::cancelledError().message());
    return true;
  }
  return false;
}

int Bridge::uploadDialBudget(bridgeSession& session) {
  std::lock_guard lock(session.mu);
  // An agent that knew the transfer before has its assignment; one that never did may still be
  // waiting for it.
  return session.agentAccepted ? kDialBudgetKnownTransfer : kDialBudgetNewTransfer;
}

void Bridge::writeDialFailure(httpserver::Response& response, const std::string& id, bridgeSession& session,
                              const base::Error& error) {
  if (revokeIfAssignmentGone(id, session, error)) {
    writeTransferCancelled(response, kServerRevokedReason);
    return;
  }
  if (refuseIfCancelled(response, session)) return;
  const std::string text = "could not start an upload session with the agent: " + error.message();
  if (isAssignmentNotReady(error)) {
    writeBridgeErrorCode(response, 502, text, "assignment_not_ready");
  } else {
    writeBridgeError(response, 502, text);
  }
}

void Bridge::handleReceiveChunk(httpserver::Request& request, httpserver::Response& response) {
  auto session = authorizeUploadData(request, response);
  if (!session) return;
  const std::string id(request.pathValue("transferID"));
  const auto index = parseDecimal(request.pathValue("index"));
  if (!index) {
    writeBridgeError(response, 400, "chunk index must be an integer");
    return;
  }
  std::shared_ptr<transfer::ConnectUploadSession> upload;
  {
    std::lock_guard lock(session->mu);
    upload = session->upload;
  }
  if (!upload) {
    writeBridgeError(response, 409, kNoManifestYet);
    return;
  }
  // The stream's manifest never changes, so it is read without copying.
  const auto& chunks = upload->manifest.chunks;
  if (*index < 0 || !chunks || static_cast<std::size_t>(*index) >= chunks->size()) {
    writeBridgeError(response, 400, "chunk index is outside manifest");
    return;
  }
  const transfer::Chunk& chunk = (*chunks)[static_cast<std::size_t>(*index)];
  const auto bytes = readChunkBody(request, response, chunk.length);
  if (!bytes) return;

  base::Status sent;
  {
    // Stopping the session ends a wait on a limiter, a paused one too.
    auto waitContext = session->stopContext(request.context());
    sent = waitForUploadBandwidth(*session, waitContext->context(), chunk.length);
  }
  if (sent) sent = upload->SendChunk(*index, std::as_bytes(std::span(*bytes)));
  if (!sent) {
    if (refuseIfCancelled(response, *session)) return;
    logger->warn("Quorin Rededez could not push a chunk to the agent",
                 {{"transfer_id", id}, {"index", *index}, {"error", sent.error()}});
    const std::string text = "agent rejected chunk: " + sent.error().message();
    failUploadSession(id, session, upload.get(), text);
    writeBridgeError(response, 502, text);
    return;
  }

  {
    std::lock_guard lock(session->mu);
    // A chunk of a stream that a newer manifest replaced counts for nothing.
    if (session->upload == upload) {
      session->status.transferredBytes += chunk.length;
      const std::chrono::duration<double> elapsed = now() - session->uploadStartedAt;
      if (elapsed.count() > 0) {
        session->status.speedBps = static_cast<double>(session->status.transferredBytes) / elapsed.count();
      }
    }
  }
  response.writeHeader(204);
}

void Bridge::handleComplete(httpserver::Request& request, httpserver::Response& response) {
  const std::string id(request.pathValue("transferID"));
  std::shared_ptr<bridgeSession> found;
  {
    std::lock_guard lock(mu);
    if (auto it = sessions.find(id); it != sessions.end()) found = it->second;
  }
  bool isUpload = false;
  if (found) {
    std::lock_guard lock(found->mu);
    isUpload = found->creds.Operation == kOperationUpload;
  }
  if (!isUpload) {
    writeNoSession(response, id);
    return;
  }
  auto session = authorizeUploadData(request, response);
  if (!session) return;
  completeUpload(request, response, session);
}

void Bridge::completeUpload(httpserver::Request& request, httpserver::Response& response,
                            const std::shared_ptr<bridgeSession>& session) {
  const std::string id(request.pathValue("transferID"));
  std::shared_ptr<transfer::ConnectUploadSession> upload;
  {
    std::lock_guard lock(session->mu);
    upload = session->upload;
  }
  // No lock is held while the agent finishes the file: status requests, chunks and cancels go on.
  const base::Status outcome = upload ? upload->Complete() : base::fail(std::string(kNoManifestYet));

  std::optional<TransferSummary> row;
  if (outcome) {
    std::lock_guard lock(session->mu);
    // A cancel that came first stands; so does a newer manifest that replaced the stream.
    if (session->status.state != kStateCancelled && session->upload == upload) {
      session->moveToLocked(kStateCompleted, now());
      // The file is finished at the agent; the stream has nothing more to carry.
      closeWithoutWaiting(*session->upload);
      session->upload.reset();
      row = summaryOf(id, session->creds, session->status, session->batch);
    }
  }
  if (row) {
    recordHistory(id, session, std::move(*row));
    response.writeHeader(204);
    return;
  }
  if (refuseIfCancelled(response, *session)) return;
  const std::string text =
      "cannot finalize upload: " + (outcome ? std::string(kStreamReplaced) : outcome.error().message());
  if (upload) failUploadSession(id, session, upload.get(), text);
  writeBridgeError(response, 409, text);
}

void Bridge::failUploadSession(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                               const transfer::ConnectUploadSession* failed, std::string message) {
  TransferSummary row;
  {
    std::lock_guard lock(session->mu);
    if (failed == nullptr || session->upload.get() != failed) return;
    closeWithoutWaiting(*session->upload);
    session->upload.reset();
    if (session->status.state != kStateCancelled) {
      transferStatus failed = session->status;
      failed.state = kStateFailed;
      failed.error = std::move(message);
      session->setStatusLocked(std::move(failed), now());
    }
    row = summaryOf(id, session->creds, session->status, session->batch);
  }
  recordHistory(id, session, std::move(row));
}

}  // namespace connectbridge
