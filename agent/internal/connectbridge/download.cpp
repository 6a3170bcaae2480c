// Downloads to disk: a page starts a bootstrapped download, and from then on the bridge does the
// rest by itself on a run task: a transfer slot per attempt, the dial to the agent, the file's
// place on disk, the space check, the partial file and its move into place, and after the run the
// final status, which moves to the history a while later.
#include <system_error>
#include <thread>

#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/bridge.h"
#include "agent/internal/connectbridge/download_writer.h"
#include "agent/internal/connectbridge/retry_basics.h"

namespace connectbridge {

namespace {

constexpr int kDownloadDialTries = 20;
constexpr std::string_view kAlreadyStarted = "this download has already been started";
constexpr std::string_view kSaveAsClosed = "user closed the Save As dialog";

bool mayStart(std::string_view state) {
  return state == kStateIdle || state == kStateCompleted || state == kStateFailed;
}

// The parts of the session an attempt works from, copied under its mutex.
struct attemptInputs {
  transfer::ConnectCredentials creds;
  transferBatch batch;
  std::string folderRoot;
};

// The attempt numbers a status shows: none on the first attempt.
struct attemptNumbers {
  std::int64_t attempt = 0;
  std::int64_t maxAttempts = 0;
};

}  // namespace

void Bridge::handleStart(httpserver::Request& request, httpserver::Response& response) {
  startRun(request, response, kOperationDownload, kAlreadyStarted,
           [this](const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run) {
             runDownload(id, session, run);
           });
}

void Bridge::startRun(httpserver::Request& request, httpserver::Response& response, std::string_view operation,
                      std::string_view alreadyStarted, const RunTask& runTask, const StartCheck& mayBegin) {
  auto session = authorize(request, response, operation);
  if (!session) return;
  const std::string id(request.pathValue("transferID"));
  std::uint64_t run = 0;
  transferStatus started;
  {
    std::lock_guard lock(session->mu);
    const std::string& state = session->status.state;
    if (state == kStateCancelled) {
      writeTransferCancelled(response, session->status.error.empty() ? kCancelledInBridgeReason
                                                                     : std::string_view(session->status.error));
      return;
    }
    if (!mayStart(state)) {
      writeBridgeError(response, 409, alreadyStarted);
      return;
    }
    if (mayBegin) {
      if (auto refused = mayBegin()) {
        writeBridgeError(response, 409, *refused);
        return;
      }
    }
    session->setStatusLocked(transferStatus{.state = std::string(kStateStarting)}, now());
    started = session->status;
    run = ++session->runs;
  }
  // The answer is the status the start left; the run task changes it from its first step on.
  if (!startRunTask([runTask, id, session, run] { runTask(id, session, run); })) {
    std::lock_guard lock(session->mu);
    if (session->status.state == kStateStarting) {
      session->setStatusLocked(transferStatus{.state = std::string(kStateFailed),
                                              .error = "could not start the transfer task",
                                              .completedAtMs = base::unixMillis(now())},
                               now());
    }
    started = session->status;
  }
  writeBridgeJSON(response, 202, started);
}

bool Bridge::startRunTask(std::function<void()> task) {
  runTasks.started();
  try {
    std::thread([self = shared_from_this(), task = std::move(task)]() mutable {
      task();
      // What the task holds goes before the count drops; the bridge itself goes last, and when
      // this is its last holder it is destroyed here, with no task left to wait for.
      task = nullptr;
      self->runTasks.ended();
    }).detach();
  } catch (const std::system_error& error) {
    runTasks.ended();
    logger->error("Quorin Rededez could not start a transfer task", {{"error", error.what()}});
    return false;
  }
  return true;
}

void Bridge::runDownload(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run) {
  const RetryEnvironment environment{
      .queue = queue,
      .loadPreferences = [this] { return preferences->Load(); },
      .logger = *logger,
      .clock = {.now = clock, .sleep = RetryClock::real().sleep},
  };
  runWithRetry(
      environment, id, *session,
      [&](int attempt, int maxAttempts) { return downloadAttempt(id, *session, attempt, maxAttempts); },
      [&](transferStatus final) { finishDownload(id, session, std::move(final), run); });
}

AttemptOutcome<transferStatus> Bridge::downloadAttempt(const std::string& id, bridgeSession& session, int attempt,
                                                       int maxAttempts) {
  refreshPreferences();
  const attemptNumbers numbers = attempt >= 2 ? attemptNumbers{attempt, maxAttempts} : attemptNumbers{};

  attemptInputs inputs;
  {
    std::lock_guard lock(session.mu);
    // A session stopped meanwhile keeps its own status; the run loop ends with it.
    if (session.stopClosed) return {session.status, false};
    inputs = {session.creds, session.batch, session.folderRoot};
    session.setStatusLocked(transferStatus{.state = std::string(kStateStarting),
                                           .totalBytes = session.status.totalBytes,
                                           .fileName = session.status.fileName,
                                           .attempt = numbers.attempt,
                                           .maxAttempts = numbers.maxAttempts},
                            now());
  }

  auto dialContext = session.stopContext(base::Context::background());
  auto dialed = dialConnectDownloadWithRetry(dialContext->context(), inputs.creds);
  dialContext->cancel();
  if (!dialed) {
    logger->warn("Quorin Rededez could not start a download session",
                 {{"transfer_id", id}, {"attempt", attempt}, {"error", dialed.error()}});
    return {transferStatus{.state = std::string(kStateFailed),
                           .error = "could not connect to the agent: " + dialed.error().message(),
                           .attempt = numbers.attempt,
                           .maxAttempts = numbers.maxAttempts},
            isRetryableTransferError(dialed.error())};
  }
  const std::shared_ptr<transfer::ConnectDownloadSession> stream = std::move(*dialed);
  stream->setIdleLimit(downloadIdleLimit);
  const transfer::Manifest& manifest = stream->manifest;
  const std::string fileName = displayName(manifest.path);

  DownloadPlacement placement;
  {
    std::lock_guard lock(session.mu);
    if (session.stopClosed) {
      closeWithoutWaiting(*stream);
      return {session.status, false};
    }
    if (session.download) closeWithoutWaiting(*session.download);
    session.download = stream;
    session.status.totalBytes = manifest.size;
    session.status.fileName = fileName;
    placement = {session.destinationPath, session.revealPath, session.destinationReplaces};
  }
  const attemptStreamRelease<transfer::ConnectDownloadSession> release(session, &bridgeSession::download, stream);

  const auto failed = [&](std::string error) {
    return transferStatus{.state = std::string(kStateFailed),
                          .totalBytes = manifest.size,
                          .error = std::move(error),
                          .fileName = fileName,
                          .attempt = numbers.attempt,
                          .maxAttempts = numbers.maxAttempts};
  };

  // A later attempt or run writes where the first one settled, unless another download holds it now.
  if (!placement.destination.empty() && !downloadNames.hold(placement.destination, id)) {
    return {failed("another download is writing " + base::quote(placement.destination) + " right now"), false};
  }
  if (placement.destination.empty()) {
    auto resolved = resolveDownloadDestination(id, fileName, manifest.path, inputs.folderRoot, inputs.batch,
                                               session.stopSignal());
    // Stopped while a dialog or the batch's picker was open: the session's own status stands.
    if (session.stopped()) return {session.currentStatus(), false};
    if (!resolved) return {failed(resolved.error().message()), false};
    if (resolved->destination.empty()) {
      return {transferStatus{.state = std::string(kStateCancelled),
                             .totalBytes = manifest.size,
                             .error = std::string(kSaveAsClosed),
                             .fileName = fileName},
              false};
    }
    placement = std::move(*resolved);
    std::lock_guard lock(session.mu);
    session.destinationPath = placement.destination;
    session.revealPath = placement.revealPath;
    session.destinationReplaces = placement.replaces;
  }

  std::int64_t lowSpacePercent = connectprefs::Default().lowDiskSpacePercent;
  if (auto settings = preferences->Load()) {
    lowSpacePercent = settings->lowDiskSpacePercent;
  } else {
    logger->warn(
        "Quorin Rededez could not read preferences before a download; using the default disk space warning",
        {{"transfer_id", id}, {"error", settings.error()}});
  }
  const DownloadSpaceEnvironment space{
      .diskUsage = diskUsage,
      .logger = *logger,
      .pendingBytes = [this, &id] { return pendingDownloadBytes(mu, sessions, id); },
  };
  auto warning = checkDownloadSpace(space, id, placement.destination, manifest.size, lowSpacePercent);
  if (!warning) {
    logger->warn("Quorin Rededez refused a download that does not fit on the destination disk",
                 {{"transfer_id", id}, {"error", warning.error()}});
    return {failed(warning.error().message()), false};
  }

  std::int64_t startedAtMs = 0;
  {
    std::lock_guard lock(session.mu);
    if (session.stopClosed) return {session.status, false};
    startedAtMs = base::unixMillis(now());
    transferStatus moving = session.status;
    moving.state = kStateTransferring;
    moving.startedAtMs = startedAtMs;
    moving.warning = *warning;
    session.setStatusLocked(std::move(moving), now());
    if (!session.downloadLimiter) session.downloadLimiter = std::make_shared<byteRateLimiter>();
  }

  const base::Signal stop = session.stopSignal();
  const DownloadHooks hooks{
      .readChunk = [&stream](std::int64_t index) { return stream->ReadChunk(index); },
      .complete = [&stream] { return stream->Complete(); },
      .waitForBandwidth = [this, &session](std::int64_t bytes, const base::Signal& stopped) {
        return waitForDownloadBandwidth(session, bytes, stopped);
      },
      .progress =
          [&session](const DownloadProgress& progress) {
            std::lock_guard lock(session.mu);
            // A cancel that came meanwhile has the last word on the status.
            if (session.stopClosed) return;
            session.status.transferredBytes = progress.writtenBytes;
            session.status.speedBps = progress.speedBps;
          },
      .stop = stop,
      // A file that appears at a free name while the download runs is the user's: never replaced.
      .nextFreeName = placement.replaces ? std::function<base::Result<std::string>()>()
                                         : [&]() -> base::Result<std::string> {
        const auto slash = placement.destination.rfind('/');
        return uniqueDestinationPath(placement.destination.substr(0, slash), fileName, nameClaimFor(id));
      },
  };
  auto written = writeDownloadToDisk(placement.destination, manifest, hooks);

  if (!written) {
    logger->warn("Quorin Rededez download attempt failed",
                 {{"transfer_id", id}, {"attempt", attempt}, {"error", written.error()}});
    transferStatus status = failed(written.error().message());
    status.warning = *warning;
    status.startedAtMs = startedAtMs;
    status.completedAtMs = base::unixMillis(now());
    {
      std::lock_guard lock(session.mu);
      status.transferredBytes = session.status.transferredBytes;
    }
    return {std::move(status), isRetryableTransferError(written.error())};
  }
  if (!written->handshake) {
    logger->warn("Quorin Rededez could not finalize the agent-side download handshake",
                 {{"transfer_id", id}, {"error", written->handshake.error()}});
  }
  if (written->savedPath != placement.destination) {
    // Moved to a free name; a later start of this session writes there.
    if (placement.revealPath == placement.destination) placement.revealPath = written->savedPath;
    placement.destination = written->savedPath;
    std::lock_guard lock(session.mu);
    session.destinationPath = placement.destination;
    session.revealPath = placement.revealPath;
  }
  return {transferStatus{.state = std::string(kStateCompleted),
                         .transferredBytes = manifest.size,
                         .totalBytes = manifest.size,
                         .savedPath = placement.destination,
                         .revealPath = placement.revealPath,
                         .fileName = fileName,
                         .startedAtMs = startedAtMs,
                         .completedAtMs = base::unixMillis(now()),
                         .warning = *warning,
                         .attempt = numbers.attempt,
                         .maxAttempts = numbers.maxAttempts},
          false};
}

base::Result<std::shared_ptr<transfer::ConnectDownloadSession>> Bridge::dialConnectDownloadWithRetry(
    const base::Context& ctx, const transfer::ConnectCredentials& creds) {
  return dialWithRetry(ctx, kDownloadDialTries, dialRetryPause,
                       [&]() -> base::Result<std::shared_ptr<transfer::ConnectDownloadSession>> {
                         auto dialed = transfer::DialConnectDownload(ctx, creds);
                         if (!dialed) return base::fail(std::move(dialed.error()));
                         return std::shared_ptr<transfer::ConnectDownloadSession>(std::move(*dialed));
                       });
}

bool Bridge::waitForDownloadBandwidth(bridgeSession& session, std::int64_t bytes, const base::Signal& stop) {
  std::shared_ptr<byteRateLimiter> own;
  {
    std::lock_guard lock(session.mu);
    own = session.downloadLimiter;
  }
  if (own && !own->wait(bytes, stop)) return false;
  return downloadBandwidth.wait(bytes, stop);
}

void Bridge::finishRun(const std::string& id, const std::shared_ptr<bridgeSession>& session, transferStatus final,
                       std::uint64_t run) {
  downloadNames.releaseAll(id);
  transfer::ConnectCredentials creds;
  transferBatch batch;
  {
    std::lock_guard lock(session->mu);
    if (session->download) {
      closeWithoutWaiting(*session->download);
      session->download.reset();
    }
    if (session->upload) {
      closeWithoutWaiting(*session->upload);
      session->upload.reset();
    }
    if (session->status.state == kStateCancelled) {
      final = session->status;
    } else {
      session->setStatusLocked(final, now());
      final = session->status;
    }
    creds = session->creds;
    batch = session->batch;
  }
  // Pages still read the final status meanwhile; a closing bridge moves nothing.
  historyTimers.after(historyDelay, [this, id, session, row = summaryOf(id, creds, final, batch), run] {
    moveToHistory(id, session, row, [run](const bridgeSession& finished) { return finished.runs == run; });
  });
}

}  // namespace connectbridge
