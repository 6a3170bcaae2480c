/*
 * Carries an upload whose bytes come from a page: a manifest opens a stream to the agent, chunk
 * requests push bytes into it, and a completion has the agent finish the file. The steps meet in
 * session->upload, the current stream, which is read and replaced under session->mu. Chunks and
 * completions copy that pointer, do their slow work without the lock, and compare it again
 * afterwards, so a stream that was replaced meanwhile neither counts nor fails its successor.
 * Until a manifest is accepted, chunks and completions are answered with 409.
 */
#include <optional>
#include <vector>

#include "agent/internal/connectbridge/page_uploads.h"
#include "agent/internal/connectbridge/retry_basics.h"
#include "agent/internal/connectbridge/upload_requests.h"

namespace connectbridge {

namespace {

constexpr std::string_view kNoManifestYet = "upload manifest has not been submitted yet";
// What a completion meets when a newer manifest closed the stream it went on.
constexpr std::string_view kStreamReplaced = "upload session closed";

// The chunk size answered is the credential's. An empty missingIndexes is written as null and
// means that the agent already holds the whole file.
struct manifestAnswer {
  std::int64_t chunkSizeBytes = 0;
  std::optional<std::vector<std::int64_t>> missingIndexes;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("chunkSizeBytes", &manifestAnswer::chunkSizeBytes),
                      field("missingIndexes", &manifestAnswer::missingIndexes)};
  }
};

// A body that cannot be read and one that cannot be parsed both give nullopt, so the caller has
// one answer for both.
std::optional<transfer::Manifest> decodeManifest(const ManifestReader& readManifest) {
  auto body = readManifest();
  if (!body) return std::nullopt;
  auto manifest = transfer::decodeManifest(*body);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace

Answer PageUploads::receiveManifest(const TransferCall& call, const ManifestReader& readManifest) {
  auto authorized = sessions_.authorizeUploadData(call);
  if (!authorized) return std::move(authorized.error());
  const std::shared_ptr<bridgeSession>& session = *authorized;
  const std::string& id = call.transferId;
  bool folderScoped = false;
  {
    std::lock_guard lock(session->mu);
    folderScoped = session->creds.FolderScoped;
  }
  if (folderScoped) {
    return answerError(409, "this transfer is folder-scoped; use PUT /v1/transfers/{id}/files/manifest");
  }
  auto manifest = decodeManifest(readManifest);
  if (!manifest) return answerError(400, "manifest is not valid JSON");

  transfer::ConnectCredentials creds;
  {
    std::lock_guard lock(session->mu);
    // The credential decides the path, whatever the page wrote. A chunk size below 1 is filled in
    // from the credential too; another wrong size is kept and left for the dial to refuse.
    manifest->path = session->creds.Path;
    if (manifest->chunkSizeBytes < 1) manifest->chunkSizeBytes = session->creds.ChunkSizeBytes;
    // A new manifest starts over.
    if (session->upload) {
      // The old stream goes before the new dial, so after a failed dial the session has none.
      // Chunks still using it hold their own pointer.
      closeWithoutWaiting(*session->upload);
      session->upload.reset();
    }
    // Copied so that the dial, which may wait between tries, runs without the lock.
    creds = session->creds;
  }
  core_.settings.refresh();

  // Ties the dial to both the request and the session, so cancelling the transfer ends a wait
  // between tries.
  auto dialContext = session->stopContext(call.context);
  auto dialed = streams_.dial(dialContext->context(), streams_.dialBudget(*session), creds, *manifest);
  dialContext->cancel();
  if (!dialed) {
    core_.logger->warn("Quorin Rededez could not start an upload session",
                       {{"transfer_id", id}, {"error", dialed.error()}});
    return streams_.dialFailure(id, *session, dialed.error());
  }

  manifestAnswer answer{.chunkSizeBytes = creds.ChunkSizeBytes};
  {
    std::lock_guard lock(session->mu);
    // The lock was free during the dial, so a cancel may have come in. Checking under the same
    // lock that stores the stream leaves no gap between the two; a refused stream belongs to
    // nobody yet and is closed here.
    if (auto refused = streams_.refuseNewStreamLocked(*session)) {
      closeWithoutWaiting(*dialed->session);
      return std::move(*refused);
    }
    session->agentAccepted = true;
    session->upload = dialed->session;
    session->uploadStartedAt = core_.now();
    // The transfer's own limiter exists from acceptance on, so it can be paused before any chunk.
    if (!session->uploadLimiter) session->uploadLimiter = std::make_shared<byteRateLimiter>();

    const transfer::Manifest& accepted = dialed->session->manifest;
    // Built from scratch, so the error and speed of an earlier stream do not carry over.
    transferStatus status;
    status.state = kStateTransferring;
    status.fileName = displayName(accepted.path);
    status.totalBytes = accepted.size;
    // Starts from what the agent holds: with four chunks of 4096 bytes and 1 and 3 missing, the
    // count begins at 8192.
    status.transferredBytes = bytesAtAgent(accepted, dialed->missingIndexes);
    status.startedAtMs = base::unixMillis(session->uploadStartedAt);
    session->setStatusLocked(std::move(status), core_.now());
  }
  if (!dialed->missingIndexes.empty()) answer.missingIndexes = std::move(dialed->missingIndexes);
  return answerJSON(200, answer);
}

Answer PageUploads::receiveChunk(const TransferCall& call, std::string_view indexText, const ChunkReader& readChunk) {
  auto authorized = sessions_.authorizeUploadData(call);
  if (!authorized) return std::move(authorized.error());
  const std::shared_ptr<bridgeSession>& session = *authorized;
  const std::string& id = call.transferId;
  const auto index = parseDecimal(indexText);
  if (!index) return answerError(400, "chunk index must be an integer");
  // This copy keeps the stream, and the manifest read below, alive even if a newer manifest
  // replaces it.
  std::shared_ptr<transfer::ConnectUploadSession> upload;
  {
    std::lock_guard lock(session->mu);
    upload = session->upload;
  }
  if (!upload) return answerError(409, kNoManifestYet);
  // The stream's manifest never changes, so it is read without copying.
  const auto& chunks = upload->manifest.chunks;
  // The sign is tested first because a negative index would turn into a huge one in the cast.
  if (*index < 0 || !chunks || static_cast<std::size_t>(*index) >= chunks->size()) {
    return answerError(400, "chunk index is outside manifest");
  }
  const transfer::Chunk& chunk = (*chunks)[static_cast<std::size_t>(*index)];
  const auto bytes = readChunk(chunk.length);
  if (!bytes) return bytes.error();

  base::Status sent;
  {
    // Stopping the session ends a wait on a limiter, a paused one too.
    auto waitContext = session->stopContext(call.context);
    // If the wait ends in an error, the chunk is not sent and the failure path below handles both
    // cases.
    sent = streams_.waitForBandwidth(*session, waitContext->context(), chunk.length);
  }
  if (sent) sent = upload->SendChunk(*index, std::as_bytes(std::span(bytes->bytes)), bytes->keeper);
  if (!sent) {
    // A cancel also makes a push fail. Asking for it first gives the page 410 instead of 502 and
    // keeps the transfer from being marked as failed.
    if (auto refused = sessions_.refuseIfCancelled(*session)) return std::move(*refused);
    core_.logger->warn("Quorin Rededez could not push a chunk to the agent",
                       {{"transfer_id", id}, {"index", *index}, {"error", sent.error()}});
    const std::string text = "agent rejected chunk: " + sent.error().message();
    failUploadSession(id, session, upload.get(), text);
    return answerError(502, text);
  }

  {
    std::lock_guard lock(session->mu);
    // A chunk of a stream that a newer manifest replaced counts for nothing.
    if (session->upload == upload) {
      session->status.transferredBytes += chunk.length;
      const std::chrono::duration<double> elapsed = core_.now() - session->uploadStartedAt;
      // The clock may not have moved since the manifest was accepted, and the speed is a division
      // by this time.
      if (elapsed.count() > 0) {
        session->status.speedBps = static_cast<double>(session->status.transferredBytes) / elapsed.count();
      }
    }
  }
  return answerNoContent();
}

Answer PageUploads::complete(const TransferCall& call) {
  const std::string& id = call.transferId;
  // A missing session and one that is not an upload get the same answer, before any authorization.
  const std::shared_ptr<bridgeSession> found = core_.transfers.find(id);
  bool isUpload = false;
  if (found) {
    std::lock_guard lock(found->mu);
    isUpload = found->creds.Operation == kOperationUpload;
  }
  if (!isUpload) return sessions_.noSession(id);
  auto authorized = sessions_.authorizeUploadData(call);
  if (!authorized) return std::move(authorized.error());
  const std::shared_ptr<bridgeSession>& session = *authorized;
  std::shared_ptr<transfer::ConnectUploadSession> upload;
  {
    std::lock_guard lock(session->mu);
    upload = session->upload;
  }
  // No lock is held while the agent finishes the file: status requests, chunks and cancels go on.
  const base::Status outcome = upload ? upload->Complete() : base::fail(std::string(kNoManifestYet));

  // Filled only when this call completed the transfer; the history is then updated after the lock
  // is released.
  std::optional<TransferSummary> row;
  if (outcome) {
    std::lock_guard lock(session->mu);
    // A cancel that came first stands; so does a newer manifest that replaced the stream.
    if (session->status.state != kStateCancelled && session->upload == upload) {
      session->moveToLocked(kStateCompleted, core_.now());
      // The file is finished at the agent; the stream has nothing more to carry.
      closeWithoutWaiting(*session->upload);
      session->upload.reset();
      row = summaryOf(id, session->creds, session->status, session->batch);
    }
  }
  if (row) {
    core_.transfers.moveToHistory(id, session, std::move(*row));
    return answerNoContent();
  }
  if (auto refused = sessions_.refuseIfCancelled(*session)) return std::move(*refused);
  // Success at the agent can still end here, when a newer manifest took the stream's place while
  // Complete ran.
  const std::string text =
      "cannot finalize upload: " + (outcome ? std::string(kStreamReplaced) : outcome.error().message());
  if (upload) failUploadSession(id, session, upload.get(), text);
  return answerError(409, text);
}

// Acts only while the failed stream is still the current one. When several chunks fail on one
// stream, the first call resets it and the others return, so the transfer moves to the history
// once.
void PageUploads::failUploadSession(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                                    const transfer::ConnectUploadSession* failed, std::string message) {
  TransferSummary row;
  {
    std::lock_guard lock(session->mu);
    if (failed == nullptr || session->upload.get() != failed) return;
    closeWithoutWaiting(*session->upload);
    session->upload.reset();
    // A cancelled transfer keeps its status, but it still moves to the history.
    if (session->status.state != kStateCancelled) {
      transferStatus failed = session->status;
      failed.state = kStateFailed;
      failed.error = std::move(message);
      session->setStatusLocked(std::move(failed), core_.now());
    }
    row = summaryOf(id, session->creds, session->status, session->batch);
  }
  core_.transfers.moveToHistory(id, session, std::move(row));
}

}  // namespace connectbridge
