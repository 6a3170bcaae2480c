#pragma once

// The functions the main window's page calls, in the order they are bound, each wired to the
// engine, the dialogs, the logs or the update check. Nothing here knows the web view.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/connectbridge/dialogs.h"
#include "agent/internal/connectbridge/engine.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/connectlog/logfile.h"
#include "agent/internal/desktop/binding.h"
#include "agent/internal/install/update_check.h"

namespace desktop {

// One bound name. `mayBlock` marks a function that waits on the user or the network: the window
// runs it off its first thread, so the page's polling goes on meanwhile.
struct NamedBinding {
  std::string name;
  BoundFunction function;
  bool mayBlock = false;
};

struct MainWindowServices {
  connectbridge::Engine& engine;
  connectbridge::Dialogs& dialogs;
  connectlog::Logger& logger;
  std::shared_ptr<connectlog::LevelVar> level;
  std::shared_ptr<connectlog::RotatingWriter> logFile;  // may be empty
  std::string version;
  // Shows the file manager at a path.
  std::function<base::Status(const std::string& path)> reveal;
  // Opens a detail window: kind "transfer" or "batch", and the id.
  std::function<void(const std::string& kind, const std::string& id)> openDetail;
  // The update check with the application's context and the update origin of the moment.
  std::function<install::UpdateCheckResult()> checkForUpdate;
  // Told of the settings setPreferences saved, for what the windows apply themselves; may be empty.
  std::function<void(const connectprefs::Preferences&)> preferencesSaved;
};

// What chooseDownloadDirectory resolves with.
struct ChooseDirectoryResult {
  std::string path;
  bool ok = false;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("path", &ChooseDirectoryResult::path), field("ok", &ChooseDirectoryResult::ok)};
  }
};

// What saveLogs resolves with.
struct SaveLogsResult {
  bool ok = false;
  std::string path;
  static constexpr auto jsonFields() {
    using base::json::field, base::json::kOmitEmpty;
    return std::tuple{field("ok", &SaveLogsResult::ok), field("path", &SaveLogsResult::path, kOmitEmpty)};
  }
};

inline constexpr std::string_view kSavedLogsName = "quorin-connect-logs.txt";

// openContainingFolder of the windows: shows the file manager at `path`, or names what failed.
base::Status openContainingFolder(const std::function<base::Status(const std::string& path)>& reveal,
                                  const std::string& path);

// The 18 functions, in the order they are bound. `services` must outlive the bindings.
std::vector<NamedBinding> mainWindowBindings(const MainWindowServices& services);

}  // namespace desktop
