// Uploads of a file the user picks on this computer: a page starts a bootstrapped upload, the
// engine shows a file picker, builds the file's manifest once, and then pushes the chunks that the
// agent still needs by itself, with 16 workers per attempt and the run loop, slots and retries of
// downloads. The page only follows the status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/base/files.h"
#include "agent/internal/base/owned_fd.h"
#include "agent/internal/base/reusable_buffer.h"
#include "agent/internal/connectbridge/chosen_uploads.h"
#include "agent/internal/connectbridge/retry_basics.h"
#include "agent/internal/connectbridge/upload_requests.h"

namespace connectbridge {

namespace {

constexpr int kUploadDialTries = 20;
constexpr int kPushWorkers = 16;
constexpr std::string_view kAlreadyStarted = "this upload has already been started";
constexpr std::string_view kPickerBusy =
    "Quorin Rededez is already showing a file picker; choose a file there or close it, then try again";
constexpr std::string_view kPickerClosed = "user closed the file picker";
constexpr std::string_view kNotRegularFile = "the chosen path is not a regular file";

// The picker's title names the site that asked, so the user can tell which page wants a file: the
// host of the page's origin, without its scheme and port.
std::string pickerPrompt(std::string_view origin) {
  std::string_view host = origin;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  const auto portColon = host.rfind(':');
  if (portColon != std::string_view::npos && host.find(']', portColon) == std::string_view::npos &&
      (host.starts_with('[') || host.find(':') == portColon)) {
    host = host.substr(0, portColon);
  }
  if (host.empty()) return "A page wants to upload a file from this computer";
  return std::string(host) + " wants to upload a file from this computer";
}

transferStatus endedBeforeAnyAttempt(std::string_view state, std::string error, std::string fileName = {}) {
  return transferStatus{.state = std::string(state), .error = std::move(error), .fileName = std::move(fileName)};
}

// BuildManifest refuses symbolic links, but a picked link stands for the file it points to.
base::Result<transfer::Manifest> manifestOfChosenFile(const base::Context& ctx, const std::string& path,
                                                      std::int64_t chunkSizeBytes) {
  std::error_code failed;
  const std::filesystem::path target = std::filesystem::canonical(path, failed);
  if (failed) return base::failWrap("resolve " + path, base::Error::fromErrno(failed.value()));
  return transfer::BuildManifest(ctx, target.string(), chunkSizeBytes);
}

// The chosen file, open for reading only, for one attempt; closed however the attempt ends.
class chosenFile {
 public:
  // O_NONBLOCK: a pipe put in the file's place since the pick must not hold the open forever.
  static base::Result<chosenFile> open(const std::string& path) {
    chosenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.fd_.valid()) return base::failWrap("open " + path, base::Error::fromErrno(errno));
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) return base::failWrap("stat " + path, base::Error::fromErrno(errno));
    if (!S_ISREG(info.st_mode)) return base::fail(path + " is not a regular file");
    return file;
  }

  int fd() const { return fd_.get(); }

 private:
  explicit chosenFile(int fd) : fd_(fd) {}
  base::OwnedFd fd_;
};

// Fills the buffer from the offset with positioned reads, so readers share no file offset. A file
// that ends early is not an error: the rest of the buffer is zero.
base::Status readAt(int fd, std::span<std::byte> buffer, std::int64_t offset) {
  auto filled = base::readAtMost(fd, buffer, offset);
  if (!filled) return base::fail(std::move(filled.error()));
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(*filled), buffer.end(), std::byte{0});
  return {};
}

// The agent's missing indexes in its order, each once. The stream checks only their number, so an
// index outside the manifest is refused here.
base::Result<std::vector<std::int64_t>> chunksToSend(const std::vector<std::int64_t>& missing,
                                                     const transfer::Manifest& manifest) {
  const auto count = static_cast<std::int64_t>(manifest.chunks ? manifest.chunks->size() : 0);
  std::vector<bool> listed(static_cast<std::size_t>(count), false);
  std::vector<std::int64_t> order;
  order.reserve(missing.size());
  for (const std::int64_t index : missing) {
    if (index < 0 || index >= count) {
      return base::fail(permanentError(base::Error(
          fmt::format("agent asked for chunk {}, which is not in the manifest of {} chunks", index, count))));
    }
    if (listed[static_cast<std::size_t>(index)]) continue;
    listed[static_cast<std::size_t>(index)] = true;
    order.push_back(index);
  }
  return order;
}

// One push: the unbuffered hand-over of indexes from the feeder to the workers, and the first
// failure. The push's context is its failure signal: it ends at the first report (once), or when
// the session stops, and either ends the feeder's hand-over and the workers' bandwidth waits.
class pushRound {
 public:
  explicit pushRound(const base::Context& stopGuarded)
      : ctx_(base::withCancel(stopGuarded)), onFailure_(ctx_.done().subscribe([this] { wakeAll(); })) {}

  const base::Context& context() const { return ctx_; }

  // Feeder: waits until a worker takes the index; false, taking it back, once the push failed.
  bool handOver(std::int64_t index) {
    std::unique_lock lock(mu_);
    offered_ = index;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !offered_ || ctx_.done().closed(); });
    const bool taken = !offered_;
    offered_.reset();
    return taken;
  }

  // Feeder: nothing more to hand over; idle workers end.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // Worker: the next index, or nothing once the feeder closed.
  std::optional<std::int64_t> take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return offered_.has_value() || closed_; });
    if (!offered_) return std::nullopt;
    const std::int64_t index = *offered_;
    offered_.reset();
    changed_.notify_all();
    return index;
  }

  // Only the first report counts.
  void report(base::Error error) {
    {
      std::lock_guard lock(errorMu_);
      if (!first_) first_ = std::move(error);
    }
    ctx_.cancel();
  }

  // The first error; else the stop that ended the push early; else success.
  base::Status outcome() const {
    std::lock_guard lock(errorMu_);
    if (first_) return base::fail(*first_);
    if (auto stopped = ctx_.err()) return base::fail(std::move(*stopped));
    return {};
  }

 private:
  void wakeAll() {
    // Taking the lock orders this wake-up after the feeder's last look at the context.
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  }

  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::int64_t> offered_;
  bool closed_ = false;
  mutable std::mutex errorMu_;
  std::optional<base::Error> first_;
  base::Subscription onFailure_;  // last: it runs into the members above
};

}  // namespace

Answer ChosenUploads::start(const TransferCall& call, std::string_view origin) {
  // One picker on screen at a time. A page that asks again while one is open is refused at once:
  // queued pickers would still pop up one after another for as long as a page keeps asking.
  auto picker = std::make_shared<std::optional<DialogTurns::Turn>>();
  const std::string prompt = pickerPrompt(origin);
  return runs_.start(
      call, kOperationUpload, kAlreadyStarted,
      [this, picker, prompt](const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run) {
        std::optional<DialogTurns::Turn> turn = std::move(*picker);
        picker->reset();
        this->run(id, session, run, prompt, std::move(turn));
      },
      [&]() -> std::optional<std::string> {
        *picker = core_.filePickers.tryTake();
        if (!*picker) return std::string(kPickerBusy);
        return std::nullopt;
      });
}

void ChosenUploads::run(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run,
                        const std::string& prompt, std::optional<DialogTurns::Turn> picker) {
  // The picker comes before any slot, so the user picks at once even when the queue is full.
  auto picked = prepare(id, *session, prompt, picker);
  if (!picked) {
    runs_.finish(id, session, std::move(picked.error()), run);
    return;
  }
  {
    std::lock_guard lock(session->mu);
    session->sourcePath = picked->path;
  }
  const RetryEnvironment environment{
      .queue = core_.queue,
      .loadPreferences = [this] { return core_.preferences->Load(); },
      .logger = *core_.logger,
      .clock = {.now = core_.clock, .sleep = RetryClock::real().sleep},
  };
  runWithRetry(
      environment, id, *session,
      [&](int attempt, int maxAttempts) {
        return this->attempt(id, *session, picked->path, attempt, maxAttempts, picked->manifest);
      },
      [&](transferStatus final) { runs_.finish(id, session, std::move(final), run); });
}

std::expected<ChosenUploads::pickedFile, transferStatus> ChosenUploads::prepare(
    const std::string& id, bridgeSession& session, const std::string& prompt,
    std::optional<DialogTurns::Turn>& picker) {
  std::int64_t chunkSizeBytes = 0;
  {
    std::lock_guard lock(session.mu);
    chunkSizeBytes = session.creds.ChunkSizeBytes;
  }
  std::string startFolder;
  if (auto settings = core_.preferences->Load()) {
    startFolder = settings->downloadDirectory;
  } else {
    core_.logger->warn(
        "Quorin Rededez could not read preferences before showing the upload file picker; continuing with an empty "
        "starting folder",
        {{"transfer_id", id}, {"error", settings.error()}});
  }

  auto choice = core_.chooseFileDialog(prompt, startFolder);
  picker.reset();
  if (!choice) {
    return std::unexpected(
        endedBeforeAnyAttempt(kStateFailed, "could not show the file picker: " + choice.error().message()));
  }
  if (!choice->chosen) return std::unexpected(endedBeforeAnyAttempt(kStateCancelled, std::string(kPickerClosed)));
  const std::string& path = choice->path;
  const std::string name = displayName(path);

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(endedBeforeAnyAttempt(kStateFailed, std::string(kNotRegularFile), name));
  }
  // Hashing a large file takes a while; a cancel meanwhile ends it.
  auto building = session.stopContext(base::Context::background());
  auto manifest = manifestOfChosenFile(building->context(), path, chunkSizeBytes);
  building->cancel();
  if (!manifest) {
    return std::unexpected(
        endedBeforeAnyAttempt(kStateFailed, "could not read the chosen file: " + manifest.error().message(), name));
  }

  std::lock_guard lock(session.mu);
  // Cancelled while the picker was open or the file was read: that status stands.
  if (session.stopClosed) return std::unexpected(session.status);
  session.setStatusLocked(
      transferStatus{.state = std::string(kStateStarting), .totalBytes = manifest->size, .fileName = name},
      core_.now());
  return pickedFile{path, std::move(*manifest)};
}

AttemptOutcome<transferStatus> ChosenUploads::attempt(const std::string& id, bridgeSession& session,
                                                      const std::string& path, int attempt, int maxAttempts,
                                                      const transfer::Manifest& manifest) {
  core_.settings.refresh();
  const std::string name = displayName(path);
  // Attempt numbers show from the second attempt on.
  const std::int64_t shownAttempt = attempt >= 2 ? attempt : 0;
  const std::int64_t shownMaxAttempts = attempt >= 2 ? maxAttempts : 0;

  transfer::ConnectCredentials creds;
  {
    std::lock_guard lock(session.mu);
    // A session stopped meanwhile keeps its own status; the run loop ends with it.
    if (session.stopClosed) return {session.status, false};
    creds = session.creds;
    session.setStatusLocked(transferStatus{.state = std::string(kStateStarting),
                                           .totalBytes = manifest.size,
                                           .fileName = name,
                                           .attempt = shownAttempt,
                                           .maxAttempts = shownMaxAttempts},
                            core_.now());
  }
  // The attempt's failed status; retryable as the underlying error decides.
  const auto failed = [&](std::int64_t transferredBytes, std::string error, const base::Error& cause) {
    transferStatus status{.state = std::string(kStateFailed),
                          .transferredBytes = transferredBytes,
                          .totalBytes = manifest.size,
                          .error = std::move(error),
                          .fileName = name,
                          .attempt = shownAttempt,
                          .maxAttempts = shownMaxAttempts};
    {
      std::lock_guard lock(session.mu);
      status.startedAtMs = session.status.startedAtMs;
    }
    return AttemptOutcome<transferStatus>{std::move(status), isRetryableTransferError(cause)};
  };

  auto dialContext = session.stopContext(base::Context::background());
  auto dialed = streams_.dial(dialContext->context(), kUploadDialTries, creds, manifest);
  dialContext->cancel();
  if (!dialed) {
    core_.logger->warn("Quorin Rededez could not start an upload session",
                       {{"transfer_id", id}, {"attempt", attempt}, {"error", dialed.error()}});
    return failed(0, "could not connect to the agent: " + dialed.error().message(), dialed.error());
  }
  const std::shared_ptr<transfer::ConnectUploadSession> stream = std::move(dialed->session);
  const std::int64_t present = bytesAtAgent(manifest, dialed->missingIndexes);
  {
    std::lock_guard lock(session.mu);
    if (session.stopClosed) {
      closeWithoutWaiting(*stream);
      return {session.status, false};
    }
    if (session.upload) closeWithoutWaiting(*session.upload);
    session.upload = stream;
    session.uploadStartedAt = core_.now();
    transferStatus moving = session.status;
    moving.state = kStateTransferring;
    moving.startedAtMs = base::unixMillis(session.uploadStartedAt);
    moving.transferredBytes = present;
    session.setStatusLocked(std::move(moving), core_.now());
    if (!session.uploadLimiter) session.uploadLimiter = std::make_shared<byteRateLimiter>();
  }
  const attemptStreamRelease<transfer::ConnectUploadSession> release(session, &bridgeSession::upload, stream);

  auto file = chosenFile::open(path);
  if (!file) {
    const base::Error error = permanentError(base::wrap("could not open the chosen file", file.error()));
    return failed(present, error.message(), error);
  }

  if (auto pushed = pushFile(session, *stream, file->fd(), dialed->missingIndexes, manifest); !pushed) {
    core_.logger->warn("Quorin Rededez upload attempt failed",
                       {{"transfer_id", id}, {"attempt", attempt}, {"error", pushed.error()}});
    std::int64_t transferred = 0;
    {
      std::lock_guard lock(session.mu);
      transferred = session.status.transferredBytes;
    }
    return failed(transferred, pushed.error().message(), pushed.error());
  }
  if (auto completed = stream->Complete(); !completed) {
    return failed(manifest.size, "could not finalize the upload: " + completed.error().message(), completed.error());
  }

  base::Time startedAt;
  {
    std::lock_guard lock(session.mu);
    startedAt = session.uploadStartedAt;
  }
  return {transferStatus{.state = std::string(kStateCompleted),
                         .transferredBytes = manifest.size,
                         .totalBytes = manifest.size,
                         .fileName = name,
                         .startedAtMs = base::unixMillis(startedAt),
                         .completedAtMs = base::unixMillis(core_.now()),
                         .attempt = shownAttempt,
                         .maxAttempts = shownMaxAttempts},
          false};
}

base::Status ChosenUploads::pushFile(bridgeSession& session, transfer::ConnectUploadSession& stream, int fd,
                                     const std::vector<std::int64_t>& missing, const transfer::Manifest& manifest) {
  auto order = chunksToSend(missing, manifest);
  if (!order) return base::fail(std::move(order.error()));
  if (order->empty()) return {};

  // Stopping the session closes the stream, which fails pending sends; the context also ends
  // bandwidth waits, a paused one too.
  auto stopGuard = session.stopContext(base::Context::background());
  pushRound round(stopGuard->context());
  {
    std::vector<std::jthread> workers;
    const auto work = [&] {
      // One chunk, refilled for the next unless the stream still holds it: about one per worker.
      base::ReusableBuffer<std::vector<std::byte>> buffers;
      while (const auto index = round.take()) {
        const transfer::Chunk& chunk = (*manifest.chunks)[static_cast<std::size_t>(*index)];
        if (auto pushed = pushChunk(session, stream, fd, chunk, buffers, round.context()); !pushed) {
          round.report(std::move(pushed.error()));
        }
      }
    };
    try {
      for (int n = 0; n < kPushWorkers; ++n) workers.emplace_back(work);
    } catch (const std::system_error& error) {
      round.report(base::Error(fmt::format("could not start the upload workers: {}", error.what())));
    }
    for (const std::int64_t index : *order) {
      if (!round.handOver(index)) break;
    }
    round.close();
  }  // the workers end here
  return round.outcome();
}

base::Status ChosenUploads::pushChunk(bridgeSession& session, transfer::ConnectUploadSession& stream, int fd,
                                      const transfer::Chunk& chunk,
                                      base::ReusableBuffer<std::vector<std::byte>>& buffers, const base::Context& ctx) {
  const auto partError = [&chunk](base::Error cause) {
    return permanentError(base::wrap(fmt::format("could not read part {} of the chosen file", chunk.index), cause));
  };
  const auto length = static_cast<std::size_t>(chunk.length);
  std::vector<std::byte>& buffer = buffers.take();
  try {
    if (buffer.size() < length) buffer.resize(length);
  } catch (const std::bad_alloc&) {
    return base::fail(partError(base::Error::fromErrno(ENOMEM)));
  }
  const std::span<std::byte> bytes(buffer.data(), length);
  if (auto read = readAt(fd, bytes, chunk.offset); !read) return base::fail(partError(std::move(read.error())));

  if (auto admitted = streams_.waitForBandwidth(session, ctx, chunk.length); !admitted) return admitted;
  if (auto sent = stream.SendChunk(chunk.index, bytes, buffers.keeper()); !sent) return sent;

  std::lock_guard lock(session.mu);
  // A cancel that came meanwhile has the last word on the status.
  if (session.stopClosed) return {};
  session.status.transferredBytes += chunk.length;
  const std::chrono::duration<double> elapsed = core_.now() - session.uploadStartedAt;
  if (elapsed.count() > 0) {
    session.status.speedBps = static_cast<double>(session.status.transferredBytes) / elapsed.count();
  }
  return {};
}

}  // namespace connectbridge
