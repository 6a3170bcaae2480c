/*
 * Builds the table that links each name the page can call to a closure over the caller's services.
 * Plain calls go straight to the engine, while saving settings and the log work pass through
 * helpers that combine several services. A failure travels back as the result's error text, and a
 * cancelled dialog counts as a success with ok false. The closures hold references, so they read
 * the services anew on each call.
 */
#include "agent/internal/desktop/main_window_api.h"

#include "agent/internal/base/files.h"

namespace desktop {

namespace {

#ifdef __APPLE__
constexpr std::string_view kRevealFailure = "could not open Finder";
#else
constexpr std::string_view kRevealFailure = "could not open the file manager";
#endif

// The engine stores the settings first, and nothing is applied if it refuses them. The later steps
// read the saved result rather than the page's text, so the log level and the size limit match
// what was stored.
base::Result<connectprefs::Preferences> setPreferences(const MainWindowServices& s, const RawJSON& settings) {
  auto saved = s.engine.UpdatePreferences(settings.text);
  if (!saved) return saved;
  s.level->set(connectlog::ParseLevel(saved->logLevel));
  if (s.preferencesSaved) s.preferencesSaved(*saved);
  if (s.logFile) {
    // By now the settings are stored, so trouble with old log files is only logged and the call
    // still succeeds.
    if (auto limited = s.logFile->SetMaxTotalBytes(saved->LogSizeLimitBytes()); !limited) {
      s.logger.warn("Quorin Rededez could not delete old log files for the new size limit",
                    {{"error", limited.error()}});
    }
  }
  return saved;
}

base::Result<std::string> readLogs(const MainWindowServices& s, std::string_view purpose) {
  auto text = s.engine.ReadLog();
  if (!text) {
    s.logger.warn("Quorin Rededez could not read its own log file for " + std::string(purpose),
                  {{"error", text.error()}});
  }
  return text;
}

// Reads the log before asking for a place, so an unreadable log fails without a dialog, and lines
// logged while the dialog is open are not in the saved copy.
base::Result<SaveLogsResult> saveLogs(const MainWindowServices& s) {
  auto text = readLogs(s, "Save Logs");
  if (!text) return base::fail(text.error());
  std::string folder;
  // If the settings can't be read, the folder stays empty and the dialog opens all the same.
  if (auto settings = s.engine.GetPreferences()) folder = settings->downloadDirectory;
  auto choice = s.dialogs.saveFile(std::string(kSavedLogsName), folder);
  if (!choice) return base::fail(choice.error());
  if (!choice->chosen) return SaveLogsResult{};
  if (auto written = base::writeFileAtomic(choice->path, *text, 0644); !written) return base::fail(written.error());
  return SaveLogsResult{.ok = true, .path = choice->path};
}

}  // namespace

base::Status openContainingFolder(const std::function<base::Status(const std::string& path)>& reveal,
                                  const std::string& path) {
  if (auto revealed = reveal(path); !revealed) return base::failWrap(kRevealFailure, revealed.error());
  return {};
}

std::vector<NamedBinding> mainWindowBindings(const MainWindowServices& services) {
  // Both names refer to objects the caller owns, so closures that capture them by reference stay
  // usable after this function returns.
  const MainWindowServices& s = services;
  connectbridge::Engine& engine = s.engine;
  return {
      {"listTransfers", bindFunction([&engine] { return engine.ListTransfers(); })},
      {"getPreferences", bindFunction([&engine] { return engine.GetPreferences(); })},
      {"setPreferences", bindFunction([&s](RawJSON settings) { return setPreferences(s, settings); })},
      {"getDiskSpace", bindFunction([&engine] { return engine.DownloadDiskSpace(); })},
      {"chooseDownloadDirectory", bindFunction([&s](std::string start) -> base::Result<ChooseDirectoryResult> {
         auto choice = s.dialogs.chooseDirectory(start);
         if (!choice) return base::fail(choice.error());
         return ChooseDirectoryResult{.path = choice->chosen ? choice->path : "", .ok = choice->chosen};
       }),
       true},
      {"clearHistory", bindFunction([&engine] { engine.ClearHistory(); })},
      {"pauseTransfer", bindFunction([&engine](std::string id) { return engine.PauseTransfer(id); })},
      {"resumeTransfer", bindFunction([&engine](std::string id) { return engine.ResumeTransfer(id); })},
      {"cancelTransfer", bindFunction([&engine](std::string id) { return engine.CancelTransfer(id); })},
      {"deleteTransfer", bindFunction([&engine](std::string id) { return engine.DeleteTransfer(id); })},
      {"openTransferDetail", bindFunction([&s](std::string id) { s.openDetail("transfer", id); })},
      {"openBatchDetail", bindFunction([&s](std::string id) { s.openDetail("batch", id); })},
      {"openContainingFolder", bindFunction([&s](std::string path) { return openContainingFolder(s.reveal, path); })},
      {"getVersion", bindFunction([&s] { return s.version; })},
      {"checkForUpdate", bindFunction([&s] { return s.checkForUpdate(); }), true},
      {"viewLogs", bindFunction([&s] { return readLogs(s, "View Logs"); })},
      {"saveLogs", bindFunction([&s] { return saveLogs(s); }), true},
      {"clearLogs", bindFunction([&engine] { return engine.ClearLog(); })},
  };
}

}  // namespace desktop
