// Downloads to disk: a page starts a bootstrapped download, and from then on the engine does the
// rest by itself on a run task: a transfer slot per attempt, the dial to the agent, the file's
// place on disk, the space check, the partial file and its move into place, and after the run the
// final status, which moves to the history a while later.
#include "agent/internal/base/strings.h"
#include "agent/internal/connectbridge/download_writer.h"
#include "agent/internal/connectbridge/downloads.h"
#include "agent/internal/connectbridge/retry_basics.h"

namespace connectbridge {

namespace {

// These dials all belong to one attempt; when they come to nothing, the run loop sees a single
// failed attempt.
constexpr int kDownloadDialTries = 20;
constexpr std::string_view kAlreadyStarted = "this download has already been started";
constexpr std::string_view kSaveAsClosed = "user closed the Save As dialog";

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

Answer Downloads::start(const TransferCall& call) {
  // The run number that comes with the callback travels through `run` to `runs_.finish` unchanged,
  // so the end of a run is reported with the number it was started with.
  return runs_.start(call, kOperationDownload, kAlreadyStarted,
                     [this](const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run) {
                       this->run(id, session, run);
                     });
}

void Downloads::run(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run) {
  const RetryEnvironment environment{
      .queue = core_.queue,
      .loadPreferences = [this] { return core_.preferences->Load(); },
      .logger = *core_.logger,
      .clock = {.now = core_.clock, .sleep = RetryClock::real().sleep},
  };
  // Both callbacks borrow this frame's locals by reference, so neither may be kept once `run`
  // returns. An attempt returns its end status instead of storing it in the session; the second
  // callback hands the final one to `runs_.finish`.
  runWithRetry(
      environment, id, *session,
      [&](int attempt, int maxAttempts) { return this->attempt(id, *session, attempt, maxAttempts); },
      [&](transferStatus final) { runs_.finish(id, session, std::move(final), run); });
}

// Makes one try from the dial to the finished file; the second member of the outcome says whether
// the run loop may try again. The session mutex is held only for short copies and updates, never
// across the dial, a dialog or the disk write, so a stop can arrive during any of these. That is
// why `stopClosed` is tested again after the dial, after the destination is settled and before the
// transfer begins.
AttemptOutcome<transferStatus> Downloads::attempt(const std::string& id, bridgeSession& session, int attempt,
                                                  int maxAttempts) {
  core_.settings.refresh();
  const attemptNumbers numbers = attempt >= 2 ? attemptNumbers{attempt, maxAttempts} : attemptNumbers{};

  attemptInputs inputs;
  {
    std::lock_guard lock(session.mu);
    // A session stopped meanwhile keeps its own status; the run loop ends with it.
    if (session.stopClosed) return {session.status, false};
    inputs = {session.creds, session.batch, session.folderRoot};
    // Starts a fresh status that keeps only the size and name already known, so the bytes, speed,
    // error and warning of an earlier attempt do not show while this one dials.
    session.setStatusLocked(transferStatus{.state = std::string(kStateStarting),
                                           .totalBytes = session.status.totalBytes,
                                           .fileName = session.status.fileName,
                                           .attempt = numbers.attempt,
                                           .maxAttempts = numbers.maxAttempts},
                            core_.now());
  }

  auto dialContext = session.stopContext(base::Context::background());
  auto dialed = dialWithRetries(dialContext->context(), inputs.creds);
  // The context serves the dial alone and is cancelled on success and failure alike, before the
  // result is looked at.
  dialContext->cancel();
  if (!dialed) {
    core_.logger->warn("Quorin Rededez could not start a download session",
                       {{"transfer_id", id}, {"attempt", attempt}, {"error", dialed.error()}});
    return {transferStatus{.state = std::string(kStateFailed),
                           .error = "could not connect to the agent: " + dialed.error().message(),
                           .attempt = numbers.attempt,
                           .maxAttempts = numbers.maxAttempts},
            isRetryableTransferError(dialed.error())};
  }
  const std::shared_ptr<transfer::ConnectDownloadSession> stream = std::move(*dialed);
  stream->setIdleLimit(core_.downloadIdleLimit);
  // A reference into the stream object, not a copy: it stays valid because `stream` is held until
  // the function returns, even if the session's own pointer is replaced.
  const transfer::Manifest& manifest = stream->manifest;
  const std::string fileName = displayName(manifest.path);

  DownloadPlacement placement;
  {
    std::lock_guard lock(session.mu);
    if (session.stopClosed) {
      // The stop came during the dial, when the session did not hold this stream yet, so it has to
      // be closed here.
      closeWithoutWaiting(*stream);
      return {session.status, false};
    }
    // A stream left from an earlier attempt is closed before its pointer is overwritten, or the
    // session would lose its handle on it.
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
  if (!placement.destination.empty() && !core_.downloadNames.hold(placement.destination, id)) {
    // Only a path held under a different id gets here, since `hold` grants a path again to the id
    // that has it. The outcome is final: no retry waits for the other download.
    return {failed("another download is writing " + base::quote(placement.destination) + " right now"), false};
  }
  if (placement.destination.empty()) {
    // Can wait for the user, so it runs without the mutex and is given the stop signal.
    auto resolved =
        resolveDestination(id, fileName, manifest.path, inputs.folderRoot, inputs.batch, session.stopSignal());
    // Stopped while a dialog or the batch's picker was open: the session's own status stands.
    if (session.stopped()) return {session.currentStatus(), false};
    if (!resolved) return {failed(resolved.error().message()), false};
    // An empty destination is a success without a choice: the user closed the dialog. That counts
    // as cancelled, and the false keeps the run loop from opening the dialog again.
    if (resolved->destination.empty()) {
      return {transferStatus{.state = std::string(kStateCancelled),
                             .totalBytes = manifest.size,
                             .error = std::string(kSaveAsClosed),
                             .fileName = fileName},
              false};
    }
    placement = std::move(*resolved);
    std::lock_guard lock(session.mu);
    // Kept in the session so that the next attempt or run finds a destination and skips
    // `resolveDestination`, asking the user nothing twice.
    session.destinationPath = placement.destination;
    session.revealPath = placement.revealPath;
    session.destinationReplaces = placement.replaces;
  }

  std::int64_t lowSpacePercent = connectprefs::Default().lowDiskSpacePercent;
  if (auto settings = core_.preferences->Load()) {
    lowSpacePercent = settings->lowDiskSpacePercent;
  } else {
    core_.logger->warn(
        "Quorin Rededez could not read preferences before a download; using the default disk space warning",
        {{"transfer_id", id}, {"error", settings.error()}});
  }
  const DownloadSpaceEnvironment space{
      .diskUsage = core_.diskUsage,
      .logger = *core_.logger,
      .pendingBytes = [this, &id] { return core_.transfers.pendingDownloadBytes(id); },
  };
  // The result has two levels: an error means the file does not fit and ends the download for
  // good, while a value is the warning that every later status of this attempt carries.
  auto warning = checkDownloadSpace(space, id, placement.destination, manifest.size, lowSpacePercent);
  if (!warning) {
    core_.logger->warn("Quorin Rededez refused a download that does not fit on the destination disk",
                       {{"transfer_id", id}, {"error", warning.error()}});
    return {failed(warning.error().message()), false};
  }

  std::int64_t startedAtMs = 0;
  {
    std::lock_guard lock(session.mu);
    if (session.stopClosed) return {session.status, false};
    startedAtMs = base::unixMillis(core_.now());
    transferStatus moving = session.status;
    moving.state = kStateTransferring;
    moving.startedAtMs = startedAtMs;
    moving.warning = *warning;
    session.setStatusLocked(std::move(moving), core_.now());
    if (!session.downloadLimiter) session.downloadLimiter = std::make_shared<byteRateLimiter>();
  }

  const base::Signal stop = session.stopSignal();
  // The hooks capture locals such as `stream`, `placement` and `fileName` by reference, so
  // `writeDownloadToDisk` must be done with them when it returns.
  const DownloadHooks hooks{
      .readChunk = [&stream](std::int64_t index) { return stream->ReadChunk(index); },
      .complete = [&stream] { return stream->Complete(); },
      .waitForBandwidth = [this, &session](
                              std::int64_t bytes,
                              const base::Signal& stopped) { return waitForBandwidth(session, bytes, stopped); },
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
      .nextFreeName =
          placement.replaces ? std::function<base::Result<std::string>()>() : [&]() -> base::Result<std::string> {
        const auto slash = placement.destination.rfind('/');
        return uniqueDestinationPath(placement.destination.substr(0, slash), fileName, nameClaimFor(id));
      },
  };
  auto written = writeDownloadToDisk(placement.destination, manifest, hooks);

  if (!written) {
    core_.logger->warn("Quorin Rededez download attempt failed",
                       {{"transfer_id", id}, {"attempt", attempt}, {"error", written.error()}});
    transferStatus status = failed(written.error().message());
    status.warning = *warning;
    status.startedAtMs = startedAtMs;
    status.completedAtMs = base::unixMillis(core_.now());
    {
      std::lock_guard lock(session.mu);
      // The progress hook last wrote this count, so the failed status shows how far the transfer
      // came.
      status.transferredBytes = session.status.transferredBytes;
    }
    return {std::move(status), isRetryableTransferError(written.error())};
  }
  // By now the file is complete at `savedPath`; a handshake that fails is therefore logged and
  // does not turn the download into a failure.
  if (!written->handshake) {
    core_.logger->warn("Quorin Rededez could not finalize the agent-side download handshake",
                       {{"transfer_id", id}, {"error", written->handshake.error()}});
  }
  // The paths differ when the writer had to take another name from `nextFreeName`. A reveal path
  // equal to the file follows it; one that is a folder stays.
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
                         .completedAtMs = base::unixMillis(core_.now()),
                         .warning = *warning,
                         .attempt = numbers.attempt,
                         .maxAttempts = numbers.maxAttempts},
          false};
}

base::Result<std::shared_ptr<transfer::ConnectDownloadSession>> Downloads::dialWithRetries(
    const base::Context& ctx, const transfer::ConnectCredentials& creds) {
  return dialWithRetry(ctx, kDownloadDialTries, core_.dialRetryPause,
                       [&]() -> base::Result<std::shared_ptr<transfer::ConnectDownloadSession>> {
                         auto dialed = transfer::DialConnectDownload(ctx, creds);
                         if (!dialed) return base::fail(std::move(dialed.error()));
                         return std::shared_ptr<transfer::ConnectDownloadSession>(std::move(*dialed));
                       });
}

// Passes a chunk through two limits in turn, the session's own and then the one that the bridge's
// downloads share. False from the first ends the wait at once, so a stopped download takes nothing
// from the shared limit.
bool Downloads::waitForBandwidth(bridgeSession& session, std::int64_t bytes, const base::Signal& stop) {
  std::shared_ptr<byteRateLimiter> own;
  {
    std::lock_guard lock(session.mu);
    // The pointer is copied so that the wait runs without the mutex; holding it would block
    // progress updates and cancels for as long as the limit delays the chunk.
    own = session.downloadLimiter;
  }
  if (own && !own->wait(bytes, stop)) return false;
  return core_.downloadBandwidth.wait(bytes, stop);
}

}  // namespace connectbridge
