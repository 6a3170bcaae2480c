#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/time.h"
#include "agent/internal/base/timers.h"
#include "agent/internal/connectbridge/cancel_records.h"
#include "agent/internal/connectbridge/dialogs.h"
#include "agent/internal/connectbridge/dialog_turns.h"
#include "agent/internal/connectbridge/disk_space.h"
#include "agent/internal/connectbridge/download.h"
#include "agent/internal/connectbridge/download_names.h"
#include "agent/internal/connectbridge/download_placement.h"
#include "agent/internal/connectbridge/engine.h"
#include "agent/internal/connectbridge/history.h"
#include "agent/internal/connectbridge/leases.h"
#include "agent/internal/connectbridge/rate_limiter.h"
#include "agent/internal/connectbridge/retry.h"
#include "agent/internal/connectbridge/session.h"
#include "agent/internal/connectbridge/transfer_queue.h"
#include "agent/internal/connectbridge/trusted_sites.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/connectlog/logfile.h"
#include "agent/internal/connectprefs/prefs.h"
#include "agent/internal/httpserver/message.h"
#include "agent/internal/httpserver/router.h"

namespace connectbridge {

using SaveFileDialogFunc =
    std::function<base::Result<DialogChoice>(const std::string& suggestedName, const std::string& startFolder)>;
using ChooseFileDialogFunc =
    std::function<base::Result<DialogChoice>(const std::string& prompt, const std::string& startFolder)>;
using ChooseDirectoryDialogFunc = std::function<base::Result<DialogChoice>(const std::string& startFolder)>;
using ConfirmSiteFunc = std::function<base::Result<bool>(const std::string& site)>;
using VerifySiteFunc = std::function<base::Status(const base::Context& ctx, const std::string& site)>;
using diskUsageFunc = DiskUsageFunc;

// The bridge's construction record. Every outside effect is an operation that tests can replace;
// an empty field takes its default.
struct Options {
  std::string webOrigin;
  std::vector<std::string> webOriginSuffixes;
  std::shared_ptr<connectlog::Logger> logger;
  // The application's open log file, which ClearLog empties; without one, the files are cleared
  // directly.
  std::shared_ptr<connectlog::RotatingWriter> logFile;
  std::shared_ptr<connectprefs::Store> preferences;
  // The shell's dialogs; each dialog below that is left empty is shown through them (and fails,
  // saying so, without them).
  std::shared_ptr<Dialogs> dialogs;
  SaveFileDialogFunc saveFileDialog;
  ChooseFileDialogFunc chooseFileDialog;
  ChooseDirectoryDialogFunc chooseDirectoryDialog;
  // The shell's request for the main window: any thread, never waits.
  std::function<void()> showWindow;
  std::shared_ptr<TrustedSiteStore> trustedSiteStore;
  ConfirmSiteFunc confirmSite;
  VerifySiteFunc verifySite;
  diskUsageFunc diskUsage;
  // The wall clock behind credential expiry, cancellation records and status times.
  std::function<base::Time()> clock;
  // The pause between two dial tries to the agent; zero means one second.
  std::chrono::milliseconds dialRetryPause{0};
  // How long a finished download, folder or chosen-file upload stays live before it moves to the
  // history; zero means kHistoryDelay.
  std::chrono::milliseconds historyDelay{0};
  // How often open folder files are checked for stalls, and how long a file may go without
  // activity before it counts as stalled; zero means 15 and 45 seconds.
  std::chrono::milliseconds stalledFileReportPeriod{0};
  std::chrono::milliseconds stalledFileIdle{0};
  // A download whose agent sends nothing for this long fails its attempt (a retryable failure);
  // zero means 120 seconds.
  std::chrono::milliseconds downloadIdleLimit{0};
  // Told of every change of a transfer's state (session.h says under which conditions).
  TransitionObserver onTransition;
};

// All transfer state of the process, the engine its clients call, and the loopback HTTP API: thin
// routes that decode a request, call the engine and encode its answer.
class Bridge final : public Engine, public std::enable_shared_from_this<Bridge> {
 public:
  static base::Result<std::shared_ptr<Bridge>> New(Options options);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The origin check wrapped around the route table.
  httpserver::Handler Handler();

  // Ends the background tasks and closes every session. Safe to call more than once.
  void Close();

  // Whether a browser origin may use the bridge.
  bool originAllowed(std::string_view origin) const;

  // The stored settings, as they are.
  base::Result<connectprefs::Preferences> GetPreferences() const override;
  // Saves the settings, reads them back and applies what the file now holds.
  base::Result<connectprefs::Preferences> SetPreferences(const connectprefs::Preferences& preferences) override;
  // Merges JSON text into the stored settings (absent keys keep their values), then SetPreferences.
  base::Result<connectprefs::Preferences> UpdatePreferences(std::string_view text) override;

  // The approved sites, in the order they were loaded and then approved.
  std::vector<std::string> TrustedSites() const { return trusted.list(); }

  // Stops a transfer in flight (a finished one stays as it is) and the waiting web batches of its
  // batch; "lease:<id>" names a waiting web batch alone. Fails with "no active transfer with this
  // ID" or "no waiting web transfer with this ID", changing nothing.
  base::Status CancelTransfer(const std::string& id) override;

  // Hold and release a transfer that is moving bytes, and cap its own rate (0 or less: no cap).
  // Each fails with "no active transfer with this ID" or "this transfer has not started moving
  // bytes yet"; pausing and resuming also with "this transfer cannot be paused or resumed in its
  // current state" unless it is transferring or paused (transfer_controls.cpp).
  base::Status PauseTransfer(const std::string& id) override;
  base::Status ResumeTransfer(const std::string& id) override;
  base::Status SetTransferSpeedLimit(const std::string& id, std::int64_t bytesPerSecond) override;

  // The transfer list: live transfers by id, then the web batches waiting for a slot in queue
  // order, then the history, newest first; without the successful ones when the list cleans up
  // on success (listing.cpp).
  std::vector<TransferSummary> ListTransfers() override;
  // Removes a finished transfer, live or in the history (its newest row). Fails, changing nothing,
  // with "transfer \"id\" is still active - cancel it before deleting it" or "no transfer \"id\" is
  // known to Quorin Rededez".
  base::Status DeleteTransfer(const std::string& id) override;
  // Removes every finished live transfer and the whole history; running and waiting ones stay.
  void ClearHistory() override;

  // The download folder's free space against the user's threshold (disk_space.h).
  base::Result<DiskSpace> DownloadDiskSpace() override;
  // The end of the live log file; emptying it and deleting its segments.
  base::Result<std::string> ReadLog() override;
  base::Status ClearLog() override;
  void ShowWindow() override { showWindow(); }

  // The live session of a transfer, or "no active transfer with this ID".
  base::Result<std::shared_ptr<bridgeSession>> sessionByID(std::string_view id) const;

  // Cancellation records: each counts for two hours from when it was written; recording again
  // starts a fresh two hours. An empty batch id records nothing.
  void tombstoneTransfer(const std::string& id, std::string_view reason);
  void tombstoneBatch(const std::string& batchID, std::string_view reason);
  // The reason of a live record of the transfer or, failing that, of its batch.
  std::optional<std::string> cancelledReason(std::string_view id, std::string_view batchID) const;
  // Forgets records whose time is over.
  void pruneCancelTombstones();

 private:
  struct PrivateTag {};

 public:
  Bridge(PrivateTag, Options options);

 private:
  void registerRoutes();
  void withOriginCheck(httpserver::Request& request, httpserver::Response& response) const;
  void handleHealth(httpserver::Request& request, httpserver::Response& response);
  void handleShowWindow(httpserver::Request& request, httpserver::Response& response);
  void handlePair(httpserver::Request& request, httpserver::Response& response);
  void handleGetPreferences(httpserver::Request& request, httpserver::Response& response);
  void handleSetPreferences(httpserver::Request& request, httpserver::Response& response);

  // Transfer sessions (sessions_routes.cpp). The authorize operations answer a refusal themselves
  // and then return no session.
  void handleSession(httpserver::Request& request, httpserver::Response& response);
  void handleStatus(httpserver::Request& request, httpserver::Response& response);
  void handleCancel(httpserver::Request& request, httpserver::Response& response);
  std::shared_ptr<bridgeSession> authorizeSession(httpserver::Request& request, httpserver::Response& response);
  std::shared_ptr<bridgeSession> authorize(httpserver::Request& request, httpserver::Response& response,
                                           std::string_view operation);
  std::shared_ptr<bridgeSession> authorizeUploadData(httpserver::Request& request,
                                                     httpserver::Response& response);
  // The answer about a transfer without a session: 410 when it is recorded as cancelled, else 404.
  void writeNoSession(httpserver::Response& response, std::string_view id) const;
  // Takes the session out of the map, if the map still holds this very one, and closes it.
  void evict(const std::string& id, const std::shared_ptr<bridgeSession>& session);

  // Cancellation records (cancel_records.cpp). True after answering 410 for a cancelled session,
  // transfer or batch.
  bool refuseIfCancelled(httpserver::Response& response, bridgeSession& session);

  // The agent no longer knows a transfer it accepted before: cancel it and say so (retry_basics.cpp).
  bool revokeIfAssignmentGone(const std::string& id, bridgeSession& session, const base::Error& error);

  // Uploads fed by the page (browser_upload.cpp).
  void handleReceiveManifest(httpserver::Request& request, httpserver::Response& response);
  void handleReceiveChunk(httpserver::Request& request, httpserver::Response& response);
  void handleComplete(httpserver::Request& request, httpserver::Response& response);
  void completeUpload(httpserver::Request& request, httpserver::Response& response,
                      const std::shared_ptr<bridgeSession>& session);
  base::Result<transfer::DialedUpload> dialConnectUploadWithRetry(const base::Context& ctx, int attempts,
                                                                   const transfer::ConnectCredentials& creds,
                                                                   const transfer::Manifest& manifest);
  int uploadDialBudget(bridgeSession& session);
  // After a dial: true, having answered 410 or 502, when the session was cancelled or stopped
  // meanwhile and the new stream must be closed.
  bool refuseNewStreamLocked(httpserver::Response& response, bridgeSession& session);
  void writeDialFailure(httpserver::Response& response, const std::string& id, bridgeSession& session,
                        const base::Error& error);
  // Ends the upload as failed, unless `failed` is no longer the session's stream (a newer manifest
  // replaced it, or the session was already failed or stopped).
  void failUploadSession(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                         const transfer::ConnectUploadSession* failed, std::string message);

  // Waits until the transfer's own limit and the bridge-wide upload limit let `bytes` pass;
  // pausing blocks here (upload_bandwidth.cpp).
  base::Status waitForUploadBandwidth(bridgeSession& session, const base::Context& ctx, std::int64_t bytes);
  // Moves a finished transfer into the history (history.cpp).
  void recordHistory(const std::string& id, const std::shared_ptr<bridgeSession>& session, TransferSummary row);
  // Gives the allocator's free memory back to the system once no transfer moves bytes any more.
  void returnFreeMemoryWhenIdle();
  // Cancels one waiting web batch, or every lease of a batch; false when there was none
  // (bridge_leases.cpp).
  bool cancelLease(std::string_view leaseID);
  bool cancelBatchLeases(std::string_view batchID);
  void handleRequestLease(httpserver::Request& request, httpserver::Response& response);
  void handleRenewLease(httpserver::Request& request, httpserver::Response& response);
  void handleReleaseLease(httpserver::Request& request, httpserver::Response& response);
  base::Status setSessionPaused(const std::string& id, bool paused);

  // Folder uploads fed by the page, one stream per file (folder_upload.cpp).
  void handleReceiveFileManifest(httpserver::Request& request, httpserver::Response& response);
  void handleReceiveFileChunk(httpserver::Request& request, httpserver::Response& response);
  void handleCompleteFile(httpserver::Request& request, httpserver::Response& response);
  // The open file named by the request's {fileID}, or a written 409 and nothing.
  std::optional<fileUpload> folderScopedFile(httpserver::Response& response, httpserver::Request& request,
                                             bridgeSession& session);
  void failFolderScopedFile(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                            const std::string& fileID, std::string message);
  void recomputeFolderProgressLocked(bridgeSession& session);
  bool folderFinishedLocked(bridgeSession& session);
  // Logs the finished folder and moves it to the history after historyDelay.
  void scheduleFolderHistory(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                             const transferStatus& status);

  // Uploads of a file the user picks on this computer, pushed by the bridge itself on a run task
  // with the slots and retries of downloads (chosen_upload.cpp).
  struct pickedFile {
    std::string path;
    transfer::Manifest manifest;  // built once, at the pick; every attempt sends against it
  };
  void handleUploadStart(httpserver::Request& request, httpserver::Response& response);
  // `picker` is this run's turn at the file picker, given up as soon as the picker closes.
  void runAutonomousUpload(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run,
                           const std::string& prompt, std::optional<DialogTurns::Turn> picker);
  // The picked file and its manifest, or the run's final status when the picker or the file ended
  // it before any attempt.
  std::expected<pickedFile, transferStatus> prepareAutonomousUpload(const std::string& id, bridgeSession& session,
                                                                    const std::string& prompt,
                                                                    std::optional<DialogTurns::Turn>& picker);
  AttemptOutcome<transferStatus> uploadAttempt(const std::string& id, bridgeSession& session, const std::string& path,
                                               int attempt, int maxAttempts, const transfer::Manifest& manifest);
  // Sends the chunks the agent named, read from fd, with 16 workers; the first error reported.
  base::Status pushFileToAgent(bridgeSession& session, transfer::ConnectUploadSession& stream, int fd,
                               const std::vector<std::int64_t>& missing, const transfer::Manifest& manifest);
  // One worker's chunk: read into buffer, wait for bandwidth (ctx ends the wait), send, count.
  base::Status pushChunk(bridgeSession& session, transfer::ConnectUploadSession& stream, int fd,
                         const transfer::Chunk& chunk, std::vector<std::byte>& buffer, const base::Context& ctx);
  void finishUpload(const std::string& id, const std::shared_ptr<bridgeSession>& session, transferStatus final,
                    std::uint64_t run) {
    finishRun(id, session, std::move(final), run);
  }

  // Starting a run task for a bootstrapped session (download.cpp): refuses a cancelled session
  // (410) or one already running (409 with `alreadyStarted`), else answers 202 with the status
  // the start left. `run` is the session's start count when it began.
  using RunTask =
      std::function<void(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run)>;
  // `mayBegin`, asked once the session may start, refuses the start with 409 and its text.
  using StartCheck = std::function<std::optional<std::string>()>;
  void startRun(httpserver::Request& request, httpserver::Response& response, std::string_view operation,
                std::string_view alreadyStarted, const RunTask& runTask, const StartCheck& mayBegin = {});
  // The end of a run task: closes its stream; a cancelled session keeps its own status, any other
  // takes the final one, which moves to the history after historyDelay unless the session was
  // started again meanwhile.
  void finishRun(const std::string& id, const std::shared_ptr<bridgeSession>& session, transferStatus final,
                 std::uint64_t run);

  // Downloads to disk (download.cpp, batch_download.cpp). A run task drives one started download
  // through its attempts.
  void handleStart(httpserver::Request& request, httpserver::Response& response);
  void runDownload(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run);
  AttemptOutcome<transferStatus> downloadAttempt(const std::string& id, bridgeSession& session, int attempt,
                                                 int maxAttempts);
  base::Result<std::shared_ptr<transfer::ConnectDownloadSession>> dialConnectDownloadWithRetry(
      const base::Context& ctx, const transfer::ConnectCredentials& creds);
  // An empty destination without error: the user closed the Save As dialog or the folder picker.
  // The destination is held for the transfer `id` in downloadNames until its run ends.
  base::Result<DownloadPlacement> resolveDownloadDestination(const std::string& id, std::string_view name,
                                                             std::string_view manifestPath,
                                                             std::string_view folderRoot, const transferBatch& batch,
                                                             const base::Signal& stop);
  // Claims free names for the transfer `id` (download_names.h).
  NameClaim nameClaimFor(const std::string& id);
  // One member of a folder download in the batch's own top folder, created by its first member
  // (batch_download.cpp); without a folder root, a free name in the chosen folder.
  base::Result<DownloadPlacement> placeBatchMember(const std::string& id, const std::string& batchID,
                                                   const std::string& folder, std::string_view manifestPath,
                                                   std::string_view folderRoot, std::string_view name);
  // The batch's folder, chosen once per batch id; a member stopped while it waits gets an error.
  batchDownloadResolution resolveBatchDownloadFolder(const transferBatch& batch,
                                                     const connectprefs::Preferences& settings,
                                                     const base::Signal& stop);
  void finishDownload(const std::string& id, const std::shared_ptr<bridgeSession>& session, transferStatus final,
                      std::uint64_t run) {
    finishRun(id, session, std::move(final), run);
  }
  // The transfer's own download limiter, then the bridge-wide one; false when stop closed first.
  bool waitForDownloadBandwidth(bridgeSession& session, std::int64_t bytes, const base::Signal& stop);
  // Runs the task on a thread of its own that keeps the bridge alive until it ends; false when no
  // thread could be started.
  bool startRunTask(std::function<void()> task);
  // recordHistory, when stillFinal (asked under the session's mutex) agrees.
  void moveToHistory(const std::string& id, const std::shared_ptr<bridgeSession>& session, TransferSummary row,
                     const std::function<bool(const bridgeSession&)>& stillFinal);
  // Sets listCleanup from the preference; turning "onSuccess" on prunes the history at once
  // (history.cpp).
  void applyListCleanup(std::string_view setting);

  base::Time now() const { return clock(); }

  void refreshPreferences();
  base::Result<connectprefs::Preferences> setPreferencesLocked(const connectprefs::Preferences& settings);
  // Pages may not move downloads into the user's private folders (private_folders.h); the user may.
  enum class PreferencesChangedBy { User, Page };
  base::Result<connectprefs::Preferences> updatePreferences(std::string_view text, PreferencesChangedBy by);
  void applyPreferences(const connectprefs::Preferences& preferences);
  void runEvery(std::chrono::milliseconds period, void (Bridge::*task)());
  void reportStalledFiles();
  void expireLeasesLoop();

  // Configuration, fixed after construction.
  std::string webOrigin;
  std::vector<std::string> webOriginSuffixes;
  trustedSites trusted;
  std::shared_ptr<connectlog::Logger> logger;
  std::shared_ptr<connectlog::RotatingWriter> logFile;
  std::shared_ptr<connectprefs::Store> preferences;
  SaveFileDialogFunc saveFileDialog;
  ChooseFileDialogFunc chooseFileDialog;
  ChooseDirectoryDialogFunc chooseDirectoryDialog;
  std::function<void()> showWindow;
  ConfirmSiteFunc confirmSite;
  VerifySiteFunc verifySite;
  diskUsageFunc diskUsage;
  std::function<base::Time()> clock;
  std::chrono::milliseconds dialRetryPause;
  std::chrono::milliseconds historyDelay;
  std::chrono::milliseconds stalledFileReportPeriod;
  std::chrono::milliseconds stalledFileIdle;
  std::chrono::milliseconds downloadIdleLimit;
  TransitionObserver onTransition;

  // State. Lock order, outermost first: preferencesMu (one settings change), mu (the transfer map,
  // the history, the cancellation records), then a session's own mu. No lock is held while waiting
  // on the network or on the end of a thread: streams closed under a session's lock wind down in
  // the background (closeWithoutWaiting).
  base::Signal done;
  std::vector<std::thread> backgroundTasks;
  std::mutex closeMu;  // serializes Close so that the tasks are joined once
  // One settings change at a time, so each answer is what the file held right after its save.
  std::mutex preferencesMu;
  mutable std::mutex mu;
  std::string listCleanup = "manual";
  std::map<std::string, std::shared_ptr<bridgeSession>, std::less<>> sessions;
  std::map<std::string, cancelTombstone, std::less<>> cancelledTransfers;
  std::map<std::string, cancelTombstone, std::less<>> cancelledBatches;
  // Under mu too: the history, replaced whole on every change, and the folders chosen per batch,
  // kept for the life of the process.
  std::shared_ptr<const HistoryList> history = std::make_shared<const HistoryList>();
  std::map<std::string, std::shared_ptr<batchDownloadEntry>, std::less<>> batchDownloadDestinations;
  runTaskCounter runTasks;
  // Transfer slots and the web batches waiting for one; the bridge-wide bandwidth limits. All
  // three are configured from the preferences by applyPreferences.
  transferQueue queue;
  leaseRegistry leases;
  byteRateLimiter uploadBandwidth;
  byteRateLimiter downloadBandwidth;
  // The destination paths of live downloads.
  DownloadNames downloadNames;
  // At most one pairing confirmation and one file picker on the user's screen at a time.
  DialogTurns pairingDialogs;
  DialogTurns filePickers;
  httpserver::Router routes;
  // The moves of finished transfers into the history. Last, so that it stops, and a move that is
  // running ends, before anything a move uses is destroyed.
  base::Timers historyTimers;
};

// The bridge's JSON answers: the value, then one newline. A value that cannot be encoded leaves
// the body empty; the status stands.
template <class T>
void writeBridgeJSON(httpserver::Response& response, int status, const T& value) {
  response.header().set("Content-Type", "application/json");
  response.writeHeader(status);
  if (auto text = base::json::encode(value)) {
    response.write(*text);
    response.write("\n");
  }
}

// {"error": message}
void writeBridgeError(httpserver::Response& response, int status, std::string_view message);
// {"code": code, "error": message}
void writeBridgeErrorCode(httpserver::Response& response, int status, std::string_view message,
                          std::string_view code);

// The token of an "Authorization: Bearer <token>" header, trimmed; empty for any other spelling.
std::string bearerToken(const httpserver::Request& request);

// Compares the SHA-256 digests of both texts in full, so the time taken says nothing about where
// they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Whether a request from an untrusted origin may go on to pairing: "/v1/pair" with POST or
// OPTIONS, "/v1/health" with GET or OPTIONS.
bool isPairableRequest(const httpserver::Request& request);

}  // namespace connectbridge
