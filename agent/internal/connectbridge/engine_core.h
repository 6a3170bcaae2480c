#pragma once

// What every part of the engine shares: its configuration, fixed after construction; the registry
// of transfers; the transfer slots, the web batches waiting for one and the bandwidth limits; the
// settings; and the bookkeeping of run tasks and history moves.
//
// Lock order, outermost first: the settings' change lock, the registry's lock, a session's own mu.
// The queue, the leases, the limiters, the download names, the dialog turns and the downloads'
// batch folders lock only themselves and take no other lock while they hold theirs. No lock is held
// while waiting on the network or on the end of a thread: streams closed under a session's lock
// wind down in the background (closeWithoutWaiting).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/internal/base/timers.h"
#include "agent/internal/connectbridge/bridge_options.h"
#include "agent/internal/connectbridge/dialog_turns.h"
#include "agent/internal/connectbridge/download.h"
#include "agent/internal/connectbridge/download_names.h"
#include "agent/internal/connectbridge/leases.h"
#include "agent/internal/connectbridge/rate_limiter.h"
#include "agent/internal/connectbridge/transfer_queue.h"
#include "agent/internal/connectbridge/transfer_registry.h"

namespace connectbridge {

struct EngineCore;

// The user's settings as the running engine reads, applies and changes them (preferences.cpp).
class EngineSettings {
 public:
  explicit EngineSettings(EngineCore& core) : core_(core) {}

  // Pages may not move downloads into the user's private folders (private_folders.h); the user may.
  enum class ChangedBy { User, Page };

  // The stored settings, as they are.
  base::Result<connectprefs::Preferences> get() const;
  // Saves the settings, reads them back and applies what the file now holds.
  base::Result<connectprefs::Preferences> set(const connectprefs::Preferences& settings);
  // Merges JSON text into the stored settings (absent keys keep their values), then set.
  base::Result<connectprefs::Preferences> update(std::string_view text, ChangedBy by);
  // Applies what the file holds now, so that a change made in the file counts from the next
  // transfer on; an unreadable file keeps the settings in force.
  void refresh();

 private:
  base::Result<connectprefs::Preferences> setLocked(const connectprefs::Preferences& settings);
  void apply(const connectprefs::Preferences& settings);

  EngineCore& core_;
  // One change at a time, so each answer is what the file held right after its save.
  std::mutex changeMu_;
};

struct EngineCore {
  // `options` with applyDefaults done.
  explicit EngineCore(Options options);
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  base::Time now() const { return clock(); }

  // Configuration.
  std::shared_ptr<connectlog::Logger> logger;
  std::shared_ptr<connectlog::RotatingWriter> logFile;
  std::shared_ptr<connectprefs::Store> preferences;
  SaveFileDialogFunc saveFileDialog;
  ChooseFileDialogFunc chooseFileDialog;
  ChooseDirectoryDialogFunc chooseDirectoryDialog;
  std::function<void()> showWindow;
  ConfirmSiteFunc confirmSite;
  VerifySiteFunc verifySite;
  DiskUsageFunc diskUsage;
  std::function<base::Time()> clock;
  std::chrono::milliseconds dialRetryPause;
  std::chrono::milliseconds historyDelay;
  std::chrono::milliseconds stalledFileReportPeriod;
  std::chrono::milliseconds stalledFileIdle;
  std::chrono::milliseconds downloadIdleLimit;
  TransitionObserver onTransition;

  // State.
  TransferRegistry transfers;
  // Transfer slots and the web batches waiting for one; the engine-wide bandwidth limits. All four
  // are configured from the settings.
  transferQueue queue;
  leaseRegistry leases;
  byteRateLimiter uploadBandwidth;
  byteRateLimiter downloadBandwidth;
  EngineSettings settings{*this};
  // The destination paths of live downloads.
  DownloadNames downloadNames;
  // At most one pairing confirmation and one file picker on the user's screen at a time.
  DialogTurns pairingDialogs;
  DialogTurns filePickers;
  // Run tasks are detached threads; each keeps the engine's owner alive until it ends.
  runTaskCounter runTasks;
  std::weak_ptr<void> owner;
  // The moves of finished transfers into the history. Last, so that it stops, and a move that is
  // running ends, before anything a move uses is destroyed.
  base::Timers historyTimers;
};

}  // namespace connectbridge
