#pragma once

// One transfer as the bridge holds it: the credential a page posted, the status that pages and
// windows read, the open data-plane stream and the stop signal that ends every piece of work on it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "agent/internal/base/context.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/time.h"
#include "agent/internal/connectbridge/rate_limiter.h"
#include "agent/internal/transfer/connect_session.h"
#include "agent/internal/transfer/download_stream.h"
#include "agent/internal/transfer/manifest.h"
#include "agent/internal/transfer/sender.h"
#include "agent/internal/transfer/session_payload.h"

namespace connectbridge {

// State names. The last three are final; the others are in flight.
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateTransferring = "transferring";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateRetrying = "retrying";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

bool isFinishedState(std::string_view state);

// Whether a transfer may move from one state to another. Nothing leaves "cancelled", nothing
// returns to "idle" (a transfer's first state), and only a transfer that moves bytes may be paused.
// A finished transfer may start over (a new manifest, a new start).
bool isAllowedTransition(std::string_view from, std::string_view to);

inline constexpr std::string_view kOperationUpload = "upload";
inline constexpr std::string_view kOperationDownload = "download";

// What a cancelled session tells a page when its status carries no reason of its own.
inline constexpr std::string_view kCancelledInBridgeReason = "This transfer was cancelled in Quorin Rededez.";

// The session payload a page posts to bootstrap a transfer.
using directTransferAccess = transfer::directTransferAccess;

// The web batch a transfer belongs to.
struct transferBatch {
  std::string ID;
  std::string Label;
  std::int64_t TotalBytes = 0;
  std::int64_t Total = 0;
};

// What status requests and the transfer list report about one transfer.
struct transferStatus {
  std::string state;
  std::int64_t transferredBytes = 0;
  std::int64_t totalBytes = 0;
  double speedBps = 0;
  std::int64_t folderInFlightBytes = 0;
  std::int64_t filesCompleted = 0;
  std::int64_t filesFailed = 0;
  std::int64_t filesTotal = 0;
  std::string error;
  std::string savedPath;
  std::string revealPath;
  std::string fileName;
  std::int64_t startedAtMs = 0;
  std::int64_t completedAtMs = 0;
  std::string warning;
  std::int64_t attempt = 0;
  std::int64_t maxAttempts = 0;
  std::int64_t nextRetryAtMs = 0;

  static constexpr auto jsonFields() {
    using base::json::field, base::json::kOmitEmpty;
    using S = transferStatus;
    return std::tuple{field("state", &S::state),
                      field("transferredBytes", &S::transferredBytes),
                      field("totalBytes", &S::totalBytes),
                      field("speedBps", &S::speedBps),
                      field("folderInFlightBytes", &S::folderInFlightBytes, kOmitEmpty),
                      field("filesCompleted", &S::filesCompleted, kOmitEmpty),
                      field("filesFailed", &S::filesFailed, kOmitEmpty),
                      field("filesTotal", &S::filesTotal, kOmitEmpty),
                      field("error", &S::error, kOmitEmpty),
                      field("savedPath", &S::savedPath, kOmitEmpty),
                      field("revealPath", &S::revealPath, kOmitEmpty),
                      field("fileName", &S::fileName, kOmitEmpty),
                      field("startedAtMs", &S::startedAtMs, kOmitEmpty),
                      field("completedAtMs", &S::completedAtMs, kOmitEmpty),
                      field("warning", &S::warning, kOmitEmpty),
                      field("attempt", &S::attempt, kOmitEmpty),
                      field("maxAttempts", &S::maxAttempts, kOmitEmpty),
                      field("nextRetryAtMs", &S::nextRetryAtMs, kOmitEmpty)};
  }
  bool operator==(const transferStatus&) const = default;
};

// A change of a transfer's state, as the bridge's observer hears of it.
struct TransferTransition {
  std::string transferId;
  std::string from;
  std::string to;
  std::string error;  // the status's error after the move, if any
};
// Called under the transfer's own lock, on whichever thread moved it: it must return quickly and
// must not call back into the bridge (a window hands the event to its own loop).
using TransitionObserver = std::function<void(const TransferTransition&)>;

// Hands transitions on to an observer that comes later than the bridge (the desktop's, once it
// runs); while none is set they are dropped. Setting one while transitions are reported is safe.
class TransitionRelay {
 public:
  void set(TransitionObserver observer) {
    std::lock_guard lock(state_->mu);
    state_->observer = std::move(observer);
  }
  // For the bridge's options; it keeps the relay's state alive.
  TransitionObserver observer() const {
    return [state = state_](const TransferTransition& transition) {
      std::lock_guard lock(state->mu);
      if (state->observer) state->observer(transition);
    };
  }

 private:
  struct State {
    std::mutex mu;
    TransitionObserver observer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The last element of a slash-separated path: the name a transfer is shown under.
std::string displayName(std::string_view path);

// A context that ends when its parent ends or the session stops, whichever comes first. Ending
// the guarded step (cancel() or destruction) unhooks it from the session's stop signal.
class stopGuardedContext {
 public:
  stopGuardedContext(const base::Context& parent, const base::Signal& stop);
  ~stopGuardedContext() { cancel(); }
  stopGuardedContext(const stopGuardedContext&) = delete;
  stopGuardedContext& operator=(const stopGuardedContext&) = delete;

  const base::Context& context() const { return ctx_; }
  void cancel();

 private:
  base::Context ctx_;
  base::Subscription onStop_;
};

// One file of a folder upload while it is open (neither completed nor failed).
struct fileUpload {
  std::string path;  // normalized, within the transfer's folder
  std::shared_ptr<transfer::ConnectUploadSession> upload;
  // Bytes of this file at the agent: those it held when the file opened plus those sent since.
  std::int64_t transferred = 0;
  bool completed = false;
  base::Time openedAt{};
  base::Time lastActivity{};  // opened, or last chunk accepted
  std::int64_t chunksSent = 0;
};

// One transfer. Every field is guarded by mu; operations whose names end in Locked expect it held.
// The bridge's mutex may be held while mu is taken, never the other way round.
class bridgeSession {
 public:
  bridgeSession(transfer::ConnectCredentials creds, transferStatus status, transferBatch batch, std::string folderRoot,
                bool agentAccepted, TransitionObserver observer = {})
      : creds(std::move(creds)),
        status(std::move(status)),
        batch(std::move(batch)),
        folderRoot(std::move(folderRoot)),
        agentAccepted(agentAccepted),
        observer_(std::move(observer)) {}
  bridgeSession(const bridgeSession&) = delete;
  bridgeSession& operator=(const bridgeSession&) = delete;
  ~bridgeSession();

  // Closed once when all work on the session must end; waiting on it needs no lock.
  base::Signal stopSignal();
  bool stopped();
  // Guards one step (a dial, a wait) so that stopping the session ends it at once.
  std::unique_ptr<stopGuardedContext> stopContext(const base::Context& parent);

  // The only writers of status.state: setStatusLocked replaces the whole status, moveToLocked the
  // state alone. Each refuses a move that isAllowedTransition forbids (false, nothing changed),
  // stamps startedAtMs on a move to "transferring" and completedAtMs on a move of a started
  // transfer to a final state when the status carries none yet, and tells the observer of every
  // change of state.
  bool setStatusLocked(transferStatus next, base::Time now);
  bool moveToLocked(std::string_view state, base::Time now);

  // Waiting for a transfer slot: "queued" unless cancelled or stopped. False when it was not
  // changed.
  bool markQueued(base::Time now);

  // Stops the work: closes the stop signal once and closes and forgets the open streams (a folder's
  // open files included), which wakes every sender waiting on them.
  void closeLocked();

  transferStatus currentStatus();
  // The reason to give a page when the session is cancelled.
  std::optional<std::string> sessionCancelled();
  // Closes the session and leaves a "cancelled" status that keeps what the transfer was.
  void markSessionCancelledLocked(std::string reason, base::Time now);

  std::mutex mu;
  transfer::ConnectCredentials creds;
  // The open stream of a single-file upload, fed by a page or pushed from a chosen file.
  std::shared_ptr<transfer::ConnectUploadSession> upload;
  // A folder upload's open files by file id, made when the first file opens; ids count up from
  // nextFileID and are never reused.
  std::optional<std::map<std::string, fileUpload, std::less<>>> files;
  std::int64_t nextFileID = 0;
  // The file an upload of a chosen file reads, once it has been picked and read.
  std::string sourcePath;
  // The open download stream; the run task reads through a reference of its own, so closing and
  // forgetting it here wakes a pending read without pulling the stream from under it.
  std::shared_ptr<transfer::ConnectDownloadSession> download;
  transferStatus status;
  base::Time uploadStartedAt{};
  transferBatch batch;
  std::string folderRoot;
  base::Signal stop;
  bool stopClosed = false;
  // An agent accepted an upload stream for this transfer at least once; survives a new bootstrap.
  bool agentAccepted = false;
  // Where a download goes, settled by the first attempt that gets that far and reused by later
  // attempts and by a later start of the same session.
  std::string destinationPath;
  std::string revealPath;
  bool destinationReplaces = false;  // see DownloadPlacement::replaces
  // Counts the starts of a run task (a download or the upload of a chosen file), so that a run's
  // late move to the history never takes a session that was started again meanwhile.
  std::uint64_t runs = 0;
  // The transfer's own speed limit and pause gate, made when its bytes first move: an upload uses
  // uploadLimiter, any other operation downloadLimiter. Waits on them happen without mu held.
  std::shared_ptr<byteRateLimiter> uploadLimiter;
  std::shared_ptr<byteRateLimiter> downloadLimiter;
  // The limiter of the transfer's direction; null until its bytes first move.
  std::shared_ptr<byteRateLimiter> limiterLocked() const {
    return creds.Operation == kOperationUpload ? uploadLimiter : downloadLimiter;
  }

 private:
  TransitionObserver observer_;
};

// Streams are closed under the session's lock, which a window may be waiting for: an upload winds
// down in the background, and a download's close never waits.
inline void closeWithoutWaiting(transfer::ConnectUploadSession& stream) { stream.CloseInBackground(); }
inline void closeWithoutWaiting(transfer::ConnectDownloadSession& stream) { stream.Close(); }

// Gives an attempt's stream back however the attempt ends: closes and forgets it unless the
// session holds another one by then (a stop has already closed and forgotten it).
template <class Stream>
class attemptStreamRelease {
 public:
  attemptStreamRelease(bridgeSession& session, std::shared_ptr<Stream> bridgeSession::*slot,
                       const std::shared_ptr<Stream>& stream)
      : session_(session), slot_(slot), stream_(stream) {}
  ~attemptStreamRelease() {
    std::lock_guard lock(session_.mu);
    std::shared_ptr<Stream>& held = session_.*slot_;
    if (held == stream_) {
      closeWithoutWaiting(*held);
      held.reset();
    }
  }
  attemptStreamRelease(const attemptStreamRelease&) = delete;
  attemptStreamRelease& operator=(const attemptStreamRelease&) = delete;

 private:
  bridgeSession& session_;
  std::shared_ptr<Stream> bridgeSession::*slot_;
  const std::shared_ptr<Stream>& stream_;
};

}  // namespace connectbridge
