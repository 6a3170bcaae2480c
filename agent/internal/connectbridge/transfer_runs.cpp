/*
 * Turns an authorized call into background work and later settles its result. start moves the
 * session to the starting state under its mutex, has startTask run the given task on a detached
 * thread, and answers without waiting for it. finish is the other end: it drops the names and
 * streams, fixes the last status and sets a timer that hands a summary to the history. The run
 * number drawn in start ties that timer to its own run.
 */
#include "agent/internal/connectbridge/transfer_runs.h"

#include <system_error>
#include <thread>

namespace connectbridge {

namespace {

// Completed and failed sessions may run again without a new bootstrap. Cancelled ones are answered
// before this is asked.
bool mayStart(std::string_view state) {
  return state == kStateIdle || state == kStateCompleted || state == kStateFailed;
}

}  // namespace

Answer TransferRuns::start(const TransferCall& call, std::string_view operation, std::string_view alreadyStarted,
                           const RunTask& runTask, const StartCheck& mayBegin) {
  auto authorized = sessions_.authorize(call, operation);
  if (!authorized) return std::move(authorized.error());
  const std::shared_ptr<bridgeSession>& session = *authorized;
  const std::string& id = call.transferId;
  std::uint64_t run = 0;
  transferStatus started;
  {
    // The check and the change to starting share one lock, so of two simultaneous starts the
    // second sees the new state and gets the 409.
    std::lock_guard lock(session->mu);
    const std::string& state = session->status.state;
    if (state == kStateCancelled) {
      return answerTransferCancelled(session->status.error.empty() ? kCancelledInBridgeReason
                                                                   : std::string_view(session->status.error));
    }
    if (!mayStart(state)) {
      return answerError(409, alreadyStarted);
    }
    if (mayBegin) {
      // Runs under the session's mutex, so the check must not lock that session again.
      if (auto refused = mayBegin()) {
        return answerError(409, *refused);
      }
    }
    session->setStatusLocked(transferStatus{.state = std::string(kStateStarting)}, core_.now());
    started = session->status;
    run = ++session->runs;
  }
  // The answer is the status the start left; the run task changes it from its first step on.
  if (!startTask([runTask, id, session, run] { runTask(id, session, run); })) {
    std::lock_guard lock(session->mu);
    // The lock was free in between, so a cancel may have come first; only a session still in the
    // starting state is marked failed.
    if (session->status.state == kStateStarting) {
      session->setStatusLocked(transferStatus{.state = std::string(kStateFailed),
                                              .error = "could not start the transfer task",
                                              .completedAtMs = base::unixMillis(core_.now())},
                               core_.now());
    }
    started = session->status;
  }
  return answerJSON(202, started);
}

bool TransferRuns::startTask(std::function<void()> task) {
  // Counted before the thread exists, so there is no moment when a task runs uncounted. The catch
  // below takes the count back.
  core_.runTasks.started();
  try {
    std::thread([owner = core_.owner.lock(), &runTasks = core_.runTasks, task = std::move(task)]() mutable {
      task();
      // What the task holds goes before the count drops; the engine itself goes last, and when
      // this is its last holder it is destroyed here, with no task left to wait for.
      task = nullptr;
      runTasks.ended();
      owner.reset();
    }).detach();
  } catch (const std::system_error& error) {
    core_.runTasks.ended();
    core_.logger->error("Quorin Rededez could not start a transfer task", {{"error", error.what()}});
    return false;
  }
  return true;
}

void TransferRuns::finish(const std::string& id, const std::shared_ptr<bridgeSession>& session, transferStatus final,
                          std::uint64_t run) {
  core_.downloadNames.releaseAll(id);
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
      // Both branches copy the session's status back into final, so the history row shows what the
      // session itself holds.
      final = session->status;
    } else {
      session->setStatusLocked(final, core_.now());
      final = session->status;
    }
    creds = session->creds;
    batch = session->batch;
  }
  // Pages still read the final status meanwhile; a closing engine moves nothing.
  core_.historyTimers.after(core_.historyDelay, [&transfers = core_.transfers, id, session,
                                                 row = summaryOf(id, creds, final, batch), run] {
    // If this run was number 4 and a page has started the session again, runs is 5 and the row is
    // not moved; the newer run's finish sets its own timer.
    transfers.moveToHistory(id, session, row, [run](const bridgeSession& finished) { return finished.runs == run; });
  });
}

}  // namespace connectbridge
