// The engine's shared state, built from its options with every empty one filled in.
#include "agent/internal/connectbridge/engine_core.h"

#include "agent/internal/connectbridge/pair.h"
#include "agent/internal/connectbridge/site.h"

namespace connectbridge {

namespace {

// These values apply when the options hold zero or a negative duration. They are given in seconds
// and convert to the milliseconds of the options without loss.
constexpr auto kStalledFileReportPeriod = std::chrono::seconds(15);
constexpr auto kStalledFileIdle = std::chrono::seconds(45);
constexpr auto kDownloadIdleLimit = std::chrono::seconds(120);
constexpr auto kDialRetryPause = std::chrono::milliseconds(1000);

}  // namespace

// Changes the options in place and keeps whatever is already set, so a second call alters nothing.
// It has to run before EngineCore is built, since the constructor takes the options as they are.
// The log file and the transition observer get no default and may stay empty.
void applyDefaults(Options& options) {
  if (!options.logger) options.logger = connectlog::defaultLogger();
  if (!options.preferences) options.preferences = std::make_shared<connectprefs::FileStore>();
  // The functions below share this one object, and each holds a reference that keeps it alive. A
  // function set on its own in the options takes precedence over it.
  std::shared_ptr<Dialogs> dialogs = options.dialogs ? options.dialogs : std::make_shared<NoDialogs>();
  if (!options.saveFileDialog) {
    options.saveFileDialog = [dialogs](const std::string& name, const std::string& folder) {
      return dialogs->saveFile(name, folder);
    };
  }
  if (!options.chooseFileDialog) {
    options.chooseFileDialog = [dialogs](const std::string& prompt, const std::string& folder) {
      return dialogs->chooseFile(prompt, folder);
    };
  }
  if (!options.chooseDirectoryDialog) {
    options.chooseDirectoryDialog = [dialogs](const std::string& folder) { return dialogs->chooseDirectory(folder); };
  }
  if (!options.showWindow) options.showWindow = [] {};
  if (!options.confirmSite) {
    options.confirmSite = [dialogs](const std::string& site) { return confirmSiteWith(*dialogs, site); };
  }
  if (!options.verifySite) {
    options.verifySite = [](const base::Context& ctx, const std::string& text) -> base::Status {
      auto parsed = parseSite(text);
      // Text that does not parse ends here with the parser's error, so the check of the site only
      // gets a parsed one.
      if (!parsed) return base::fail(parsed.error());
      return verifyQuorinSite(ctx, *parsed);
    };
  }
  if (!options.diskUsage) options.diskUsage = systemDiskUsage;
  if (!options.clock) options.clock = [] { return base::Time(std::chrono::system_clock::now()); };
  // Zero counts as unset here and for the durations below, so a caller cannot switch a pause off;
  // a retry pause of 0 becomes 1000 ms.
  if (options.dialRetryPause <= std::chrono::milliseconds::zero()) options.dialRetryPause = kDialRetryPause;
  if (options.historyDelay <= std::chrono::milliseconds::zero()) options.historyDelay = kHistoryDelay;
  if (options.stalledFileReportPeriod <= std::chrono::milliseconds::zero()) {
    options.stalledFileReportPeriod = kStalledFileReportPeriod;
  }
  if (options.stalledFileIdle <= std::chrono::milliseconds::zero()) options.stalledFileIdle = kStalledFileIdle;
  if (options.downloadIdleLimit <= std::chrono::milliseconds::zero()) options.downloadIdleLimit = kDownloadIdleLimit;
}

// Members are built in the order of their declaration. The registry and the leases therefore take
// the member clock, already filled, and not the one in the options, which has been moved from; the
// queue likewise exists before the leases refer to it.
EngineCore::EngineCore(Options options)
    : logger(std::move(options.logger)),
      logFile(std::move(options.logFile)),
      preferences(std::move(options.preferences)),
      saveFileDialog(std::move(options.saveFileDialog)),
      chooseFileDialog(std::move(options.chooseFileDialog)),
      chooseDirectoryDialog(std::move(options.chooseDirectoryDialog)),
      showWindow(std::move(options.showWindow)),
      confirmSite(std::move(options.confirmSite)),
      verifySite(std::move(options.verifySite)),
      diskUsage(std::move(options.diskUsage)),
      clock(std::move(options.clock)),
      dialRetryPause(options.dialRetryPause),
      historyDelay(options.historyDelay),
      stalledFileReportPeriod(options.stalledFileReportPeriod),
      stalledFileIdle(options.stalledFileIdle),
      downloadIdleLimit(options.downloadIdleLimit),
      onTransition(std::move(options.onTransition)),
      transfers(clock),
      leases(queue, clock) {}

}  // namespace connectbridge
