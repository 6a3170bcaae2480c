#pragma once

// How the engine is built: every outside effect is an operation that tests can replace.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/time.h"
#include "agent/internal/connectbridge/dialogs.h"
#include "agent/internal/connectbridge/disk_space.h"
#include "agent/internal/connectbridge/session.h"
#include "agent/internal/connectbridge/trusted_sites.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/connectlog/logfile.h"
#include "agent/internal/connectprefs/prefs.h"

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

// Fills every option left empty with the real effect or the default duration.
void applyDefaults(Options& options);

}  // namespace connectbridge
