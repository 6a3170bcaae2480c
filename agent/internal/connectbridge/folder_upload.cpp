// Folder uploads fed by the page: one credential for a whole folder, one upload stream per file.
// The page opens each file with its own manifest and gets a file id, sends that file's chunks and
// completes it, several files at once. The engine adds the open and finished files up into the
// transfer's progress, decides when the folder is done, and reports files that stop moving.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "agent/internal/connectbridge/folder_uploads.h"
#include "agent/internal/connectbridge/upload_requests.h"
#include "agent/internal/transfer/path.h"

namespace connectbridge {

namespace {

// Answers for a file id that was never opened and also for one whose file has already finished,
// failed or been stopped.
constexpr std::string_view kNoFileManifest = "no manifest has been submitted for this file yet";
// Replaces the text of the last single failure when no file of the folder succeeded.
constexpr std::string_view kEveryFileFailed = "every file in this folder failed";
// Compared with the time of the push alone, without the wait for bandwidth. A push of exactly 5
// seconds already counts as slow.
constexpr auto kSlowChunkPush = std::chrono::seconds(5);
// The stall report names this many files of a transfer, then says how many it left out.
constexpr std::size_t kStalledFilesListed = 10;

// The body of a file's manifest request.
struct fileManifestRequest {
  // The path as the page sent it. It is normalized against the transfer's folder and then replaces
  // the path inside the manifest.
  std::string path;
  transfer::Manifest manifest;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("path", &fileManifestRequest::path), field("manifest", &fileManifestRequest::manifest)};
  }
};

struct fileManifestAnswer {
  std::string fileId;
  // Stays unset when the agent lacks no chunk of the file.
  std::optional<std::vector<std::int64_t>> missingIndexes;
  std::string path;

  static constexpr auto jsonFields() {
    using base::json::field;
    using A = fileManifestAnswer;
    return std::tuple{field("fileId", &A::fileId), field("missingIndexes", &A::missingIndexes),
                      field("path", &A::path)};
  }
};

// One line of the stall report.
struct stalled {
  // Holds copies of the values, so the report can be logged after the session's lock is released.
  std::string path;
  std::chrono::milliseconds idle;
  std::chrono::milliseconds open;
  std::int64_t chunksSent = 0;
  std::int64_t chunks = 0;
};

std::int64_t chunkCount(const fileUpload& file) {
  // A file without a chunk list counts as zero chunks.
  if (!file.upload || !file.upload->manifest.chunks) return 0;
  return static_cast<std::int64_t>(file.upload->manifest.chunks->size());
}

// File ids are decimal counts; the report lists files in the order they were opened.
bool openedEarlier(const std::pair<std::int64_t, stalled>& a, const std::pair<std::int64_t, stalled>& b) {
  // Compares the ids as numbers, because as text \"10\" would come before \"9\".
  return a.first < b.first;
}

// The caller holds the session's lock. The view may point into the session's status, so it must be
// used before the lock is released or the error changes.
std::string_view cancelledReasonLocked(const bridgeSession& session) {
  return session.status.error.empty() ? kCancelledInBridgeReason : std::string_view(session.status.error);
}

}  // namespace

// Opens one file of the folder: checks the request, dials the agent without a lock, then takes the
// lock again to register the stream under a new file id. The session can change during the dial,
// so the second locked part decides again whether the stream may stay.
Answer FolderUploads::receiveFileManifest(const TransferCall& call, const ManifestReader& readManifest) {
  auto authorized = sessions_.authorizeUploadData(call);
  if (!authorized) return std::move(authorized.error());
  const std::shared_ptr<bridgeSession>& session = *authorized;
  const std::string& id = call.transferId;
  {
    // The lock covers only this check, so a page that sends its body slowly holds up no other
    // request of the transfer.
    std::lock_guard lock(session->mu);
    if (!session->creds.FolderScoped) {
      return answerError(409, "this transfer is not folder-scoped; use PUT /v1/transfers/{id}/manifest");
    }
  }
  std::optional<fileManifestRequest> body;
  // A body that cannot be read and one that cannot be decoded both leave this empty and get the
  // same answer.
  if (auto text = readManifest()) {
    if (auto decoded = base::json::decode<fileManifestRequest>(*text)) body = std::move(*decoded);
  }
  if (!body) return answerError(400, "manifest is not valid JSON");

  transfer::ConnectCredentials creds;
  {
    std::lock_guard lock(session->mu);
    // A copy, because the path in it is changed below for this one file while the session keeps
    // the folder's.
    creds = session->creds;
  }
  // Kept before the path in the credentials is overwritten with the file's; the path check and the
  // log need the folder.
  const std::string folder = creds.Path;
  auto normalized = transfer::FolderScopedPathWithin(folder, body->path);
  if (!normalized) {
    return answerError(400, "file path is not inside this transfer's folder: " + normalized.error().message());
  }
  transfer::Manifest& manifest = body->manifest;
  manifest.path = *normalized;
  // A chunk size of zero or less in the request is replaced by the one from the credentials.
  if (manifest.chunkSizeBytes < 1) manifest.chunkSizeBytes = creds.ChunkSizeBytes;
  creds.Path = *normalized;

  auto dialContext = session->stopContext(call.context);
  auto dialed = streams_.dial(dialContext->context(), streams_.dialBudget(*session), creds, manifest);
  // The context serves the dial alone. The upload stream goes on after it is cancelled.
  dialContext->cancel();
  if (!dialed) {
    core_.logger->warn("Quorin Rededez could not start a folder-scoped file upload",
                       {{"transfer_id", id}, {"path", *normalized}, {"error", dialed.error()}});
    return streams_.dialFailure(id, *session, dialed.error());
  }
  // The file starts from these bytes and not from zero, so one the agent holds in part shows its
  // real progress at once.
  const std::int64_t alreadyThere = bytesAtAgent(dialed->session->manifest, dialed->missingIndexes);

  fileManifestAnswer answer{.path = *normalized};
  bool first = false;
  std::int64_t filesTotal = 0;
  std::int64_t totalBytes = 0;
  {
    std::lock_guard lock(session->mu);
    // The transfer may have been stopped during the dial. The new stream is not in the map yet, so
    // nobody else would close it, and closing must not wait because the lock is held.
    if (auto refused = streams_.refuseNewStreamLocked(*session)) {
      closeWithoutWaiting(*dialed->session);
      return std::move(*refused);
    }
    session->agentAccepted = true;
    if (!session->files) session->files.emplace();
    // The counter moves on with each open and is not set back when a file is erased, so a late
    // request for an old id does not reach a newer file.
    answer.fileId = std::to_string(++session->nextFileID);
    // Must be worked out before the file is added, as the map is not empty afterwards. The
    // counters are needed too: the map is also empty between two files opened one after the other.
    first = session->status.filesCompleted == 0 && session->status.filesFailed == 0 && session->files->empty();
    const base::Time opened = core_.now();
    session->files->emplace(answer.fileId, fileUpload{.path = *normalized,
                                                      .upload = dialed->session,
                                                      .transferred = alreadyThere,
                                                      .openedAt = opened,
                                                      .lastActivity = opened});
    // Done for the first file only. A later file must not reset the start, since the average speed
    // is measured from it.
    if (session->uploadStartedAt == base::Time{}) {
      session->uploadStartedAt = opened;
      session->status.startedAtMs = base::unixMillis(opened);
      session->uploadLimiter = std::make_shared<byteRateLimiter>();
    }
    session->moveToLocked(kStateTransferring, core_.now());
    recomputeProgressLocked(*session);
    // Copied so that the log lines can be written after the lock is released.
    filesTotal = session->status.filesTotal;
    totalBytes = session->status.totalBytes;
  }
  if (first) {
    core_.logger->info("Quorin Rededez started a folder upload",
                       {{"transfer_id", id}, {"folder", folder}, {"files", filesTotal}, {"bytes", totalBytes}});
  }
  core_.logger->debug("Quorin Rededez opened a folder file", {{"transfer_id", id},
                                                              {"file_id", answer.fileId},
                                                              {"path", answer.path},
                                                              {"bytes", manifest.size},
                                                              {"chunks_missing", dialed->missingIndexes.size()}});
  // The list is moved only now, because the log line above still reads its size.
  if (!dialed->missingIndexes.empty()) answer.missingIndexes = std::move(dialed->missingIndexes);
  return answerJSON(200, answer);
}

// Returns a copy made under the lock. Its stream pointer stays usable when another request erases
// the entry, but its counters go stale, so callers that change progress look the entry up again.
Answered<fileUpload> FolderUploads::openFile(bridgeSession& session, std::string_view fileID) {
  {
    std::lock_guard lock(session.mu);
    if (session.files) {
      if (auto open = session.files->find(fileID); open != session.files->end() && open->second.upload) {
        return open->second;
      }
    }
  }
  return std::unexpected(answerError(409, kNoFileManifest));
}

// Checks the index against the manifest, reads the bytes, waits for bandwidth and pushes to the
// agent, all without the session's lock, so several files can move at once. The lock is taken only
// at the end to count the chunk.
Answer FolderUploads::receiveFileChunk(const TransferCall& call, std::string_view fileID, std::string_view indexText,
                                       const ChunkReader& readChunk) {
  auto authorized = sessions_.authorizeUploadData(call);
  if (!authorized) return std::move(authorized.error());
  const std::shared_ptr<bridgeSession>& session = *authorized;
  const std::string& id = call.transferId;
  const auto index = parseDecimal(indexText);
  if (!index) return answerError(400, "chunk index must be an integer");
  const auto file = openFile(*session, fileID);
  if (!file) return file.error();
  const auto& chunks = file->upload->manifest.chunks;
  // With three chunks the indexes 0 to 2 pass, while 3 and -1 are answered with 400.
  if (*index < 0 || !chunks || static_cast<std::size_t>(*index) >= chunks->size()) {
    return answerError(400, "chunk index is outside manifest");
  }
  // The length comes from the manifest and not from the request. It bounds the read, pays for the
  // bandwidth and is added to the progress.
  const std::int64_t length = (*chunks)[static_cast<std::size_t>(*index)].length;
  const auto bytes = readChunk(length);
  if (!bytes) return bytes.error();

  base::Status sent;
  {
    auto waitContext = session->stopContext(call.context);
    sent = streams_.waitForBandwidth(*session, waitContext->context(), length);
  }
  // Started after the bandwidth wait, so a low speed limit is not logged as a slow agent.
  const auto pushStarted = std::chrono::steady_clock::now();
  // The span does not own the bytes, so the keeper goes along with it. Nothing is pushed if the
  // bandwidth wait failed.
  if (sent) sent = file->upload->SendChunk(*index, std::as_bytes(std::span(bytes->bytes)), bytes->keeper);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pushStarted);
  if (!sent) {
    // Cancelling a transfer also makes a send fail. This is checked first, so that the user's
    // cancel is not counted as a failed file.
    if (auto refused = sessions_.refuseIfCancelled(*session)) return std::move(*refused);
    core_.logger->warn("Quorin Rededez could not push a folder-scoped chunk to the agent",
                       {{"transfer_id", id}, {"path", file->path}, {"index", *index}, {"error", sent.error()}});
    // Removes the file from the open ones, so later chunks for the same id are answered with 409.
    failFile(id, session, fileID, "could not push chunk: " + sent.error().message());
    return answerError(502, "could not push chunk to the agent: " + sent.error().message());
  }

  {
    std::lock_guard lock(session->mu);
    // A file that failed or was closed meanwhile no longer counts its bytes.
    if (session->files) {
      if (auto open = session->files->find(fileID); open != session->files->end()) {
        open->second.transferred += length;
        open->second.chunksSent += 1;
        // Restarts the idle time that the stall report measures.
        open->second.lastActivity = core_.now();
        recomputeProgressLocked(*session);
      }
    }
  }
  // The list's elements live as long as this variable, so either branch can log them.
  const std::initializer_list<connectlog::Attr> attrs = {
      {"transfer_id", id}, {"path", file->path}, {"index", *index}, {"bytes", length}, {"elapsed_ms", elapsed.count()}};
  if (elapsed < kSlowChunkPush) {
    core_.logger->debug("Quorin Rededez pushed a folder chunk", attrs);
  } else {
    core_.logger->warn("Quorin Rededez took an unusually long time to push a chunk to the agent", attrs);
  }
  return answerNoContent();
}

// Has the agent finish the file, then moves its bytes from the open files to the finished total.
// The last file to finish or fail also ends the folder, so this call may schedule the move into
// the history.
Answer FolderUploads::completeFile(const TransferCall& call, std::string_view fileID) {
  auto authorized = sessions_.authorizeUploadData(call);
  if (!authorized) return std::move(authorized.error());
  const std::shared_ptr<bridgeSession>& session = *authorized;
  const std::string& id = call.transferId;
  const auto file = openFile(*session, fileID);
  if (!file) return file.error();

  // No lock is held while the agent finishes the file.
  const base::Status outcome = file->upload->Complete();
  if (!outcome) {
    // As with a chunk, a cancel is told apart from a real failure before the file is marked as
    // failed.
    if (auto refused = sessions_.refuseIfCancelled(*session)) return std::move(*refused);
    const std::string text = "cannot finalize file: " + outcome.error().message();
    failFile(id, session, fileID, text);
    return answerError(409, text);
  }

  std::optional<transferStatus> finished;
  {
    std::lock_guard lock(session->mu);
    // A cancel that came while the agent was finishing wins over the success, and the file is not
    // counted.
    if (session->status.state == kStateCancelled) {
      return answerTransferCancelled(cancelledReasonLocked(*session));
    }
    auto& files = *session->files;  // a file was open, so the map exists; a stop only empties it
    const auto open = files.find(fileID);
    // Failed by a chunk of its own, or stopped, while the agent finished it: that outcome stands.
    if (open == files.end() || open->second.upload != file->upload) return answerError(409, kNoFileManifest);
    open->second.completed = true;
    closeWithoutWaiting(*open->second.upload);
    // Read before the erase, which makes the iterator invalid. If 30 bytes are in flight, 20 of
    // them from this file, and 100 are done, the result is 10 and 120, so the sum stays 130.
    session->status.transferredBytes += open->second.transferred;
    session->status.filesCompleted += 1;
    files.erase(open);
    // Runs after the erase; otherwise the file's bytes would count both as in flight and as
    // finished.
    recomputeProgressLocked(*session);
    // Only a copy of the status leaves the lock, because scheduleHistory takes the same lock
    // itself and must be called after its release.
    if (finishedLocked(*session)) finished = session->status;
  }
  if (finished) scheduleHistory(id, session, *finished);
  return answerNoContent();
}

void FolderUploads::failFile(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                             std::string_view fileID, std::string message) {
  std::optional<transferStatus> finished;
  {
    std::lock_guard lock(session->mu);
    if (!session->files) return;
    const auto open = session->files->find(fileID);
    // A file that is already gone is not counted a second time, for example when two of its chunks
    // fail together.
    if (open == session->files->end()) return;
    if (open->second.upload) closeWithoutWaiting(*open->second.upload);
    // The bytes of a failed file leave the progress here; they are not added to the finished
    // total.
    session->files->erase(open);
    session->status.filesFailed += 1;
    // Each failure overwrites the text of the one before. It stays in the status even when the
    // folder completes with other files.
    session->status.error = std::move(message);
    recomputeProgressLocked(*session);
    if (finishedLocked(*session)) finished = session->status;
  }
  if (finished) scheduleHistory(id, session, *finished);
}

// Call with the session's lock held and after each change to the open files. The speed is an
// average since the first file was opened: 30 bytes in flight and 100 finished after 10 seconds
// give 13 bytes per second.
void FolderUploads::recomputeProgressLocked(bridgeSession& session) {
  if (!session.files) return;
  std::int64_t inFlight = 0;
  for (const auto& [fileID, file] : *session.files) inFlight += file.transferred;
  session.status.folderInFlightBytes = inFlight;
  if (session.uploadStartedAt == base::Time{}) return;
  const std::chrono::duration<double> elapsed = core_.now() - session.uploadStartedAt;
  // Prevents a division by zero. If the clock has been set back, the last speed stays.
  if (elapsed.count() > 0) {
    session.status.speedBps = static_cast<double>(inFlight + session.status.transferredBytes) / elapsed.count();
  }
}

// Ends the folder once every expected file has finished or failed. Of three files, two finished
// and one failed make it completed; three failed make it failed. The caller holds the session's
// lock, and true tells it to schedule the history move.
bool FolderUploads::finishedLocked(bridgeSession& session) {
  // The changes are made on a copy and stored in one step, so state, error and times change
  // together.
  transferStatus status = session.status;
  // Without a file count from the portal the folder never finishes by itself.
  if (status.filesTotal <= 0 || status.state == kStateCompleted) return false;
  if (status.filesCompleted + status.filesFailed < status.filesTotal) return false;
  if (status.filesCompleted == 0) {
    status.state = kStateFailed;
    status.error = kEveryFileFailed;
  } else {
    status.state = kStateCompleted;
  }
  status.completedAtMs = base::unixMillis(core_.now());
  status.speedBps = 0;
  // The result comes from the status change itself, so a refused change does not lead to a history
  // move.
  return session.setStatusLocked(std::move(status), core_.now());
}

// Must be called without the session's lock, which it takes to build the row.
void FolderUploads::scheduleHistory(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                                    const transferStatus& status) {
  core_.logger->info("Quorin Rededez finished a folder upload", {{"transfer_id", id},
                                                                 {"files", status.filesCompleted},
                                                                 {"failed", status.filesFailed},
                                                                 {"bytes", status.transferredBytes}});
  // The row is built now from the given status, so later changes to the session do not alter what
  // the history gets.
  TransferSummary row;
  {
    std::lock_guard lock(session->mu);
    row = summaryOf(id, session->creds, status, session->batch);
  }
  // Pages still read the final status meanwhile; a closing engine moves nothing.
  core_.historyTimers.after(core_.historyDelay,
                            [&transfers = core_.transfers, id, session, row = std::move(row)]() mutable {
                              // The session is held by the timer until this runs. The registry is
                              // captured by reference, which works because the engine's timers are
                              // destroyed before it.
                              transfers.moveToHistory(id, session, std::move(row));
                            });
}

// Goes through the live transfers and locks one session at a time, only to copy what it needs.
// Sorting and logging happen after that lock is released.
void FolderUploads::reportStalledFiles() {
  const base::Time at = core_.now();
  const std::vector<TransferRegistry::LiveTransfer> list = core_.transfers.live();
  for (const auto& [id, session] : list) {
    std::vector<std::pair<std::int64_t, stalled>> lines;
    std::size_t open = 0;
    {
      std::lock_guard lock(session->mu);
      // Sessions that never opened a folder file have no map and are skipped.
      if (!session->files) continue;
      open = session->files->size();
      for (const auto& [fileID, file] : *session->files) {
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(at - file.lastActivity);
        // A file idle for exactly the limit is reported; with the default that is 45 seconds.
        if (idle < core_.stalledFileIdle) continue;
        const auto openFor = std::chrono::duration_cast<std::chrono::milliseconds>(at - file.openedAt);
        // An id that is not a number would count as 0 and be listed first.
        lines.emplace_back(parseDecimal(fileID).value_or(0),
                           stalled{file.path, idle, openFor, file.chunksSent, chunkCount(file)});
      }
    }
    if (lines.empty()) continue;
    // The oldest files come first, so a shortened report leaves out the ones opened last.
    std::ranges::sort(lines, openedEarlier);
    core_.logger->warn("Quorin Rededez has folder files open with no activity",
                       {{"transfer_id", id}, {"stalled", lines.size()}, {"open", open}});
    // With 12 stalled files, ten are listed and the line after the loop reports 2 as not listed.
    // With exactly ten there is no such line.
    for (std::size_t i = 0; i < std::min(lines.size(), kStalledFilesListed); ++i) {
      const stalled& line = lines[i].second;
      const std::string_view waitingOn = line.chunksSent < line.chunks
                                             ? "browser (next chunk has not arrived)"
                                             : "agent (all chunks pushed, completion not confirmed)";
      core_.logger->warn("Quorin Rededez folder file is stalled", {{"transfer_id", id},
                                                                   {"path", line.path},
                                                                   {"idle_ms", line.idle.count()},
                                                                   {"open_ms", line.open.count()},
                                                                   {"chunks_sent", line.chunksSent},
                                                                   {"chunks_total", line.chunks},
                                                                   {"waiting_on", waitingOn}});
    }
    if (lines.size() > kStalledFilesListed) {
      core_.logger->warn("Quorin Rededez stall report truncated",
                         {{"transfer_id", id}, {"not_listed", lines.size() - kStalledFilesListed}});
    }
  }
}

}  // namespace connectbridge
