#pragma once

// The user's settings and the preferences file that holds them: one JSON object in the
// application's configuration folder, read anew whenever a part of the application needs it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace connectprefs {

// A value-initialised record is the empty record (all zero values); Default() gives the defaults.
// Members are declared in the order of the file's keys.
struct Preferences {
  std::string downloadDirectory;
  bool askEveryTime = false;
  std::int64_t maxUploadBytesPerSecond = 0;  // 0: no limit; derived from the two below
  std::int64_t maxDownloadBytesPerSecond = 0;
  bool uploadLimitEnabled = false;
  double uploadLimitMbps = 0;  // 1 Mbps = 125,000 bytes per second
  bool downloadLimitEnabled = false;
  double downloadLimitMbps = 0;
  bool alwaysOnTop = false;
  bool transferStatusNotifications = false;
  bool autoDeliveryNotifications = false;
  std::string logLevel;
  std::string theme;
  std::string transferListCleanup;
  std::int64_t lowDiskSpacePercent = 0;
  bool queueingEnabled = false;
  std::int64_t maxConcurrentTransfers = 0;
  bool retryEnabled = false;
  std::int64_t retryAttempts = 0;
  std::int64_t retryIntervalSeconds = 0;
  bool logSizeLimitEnabled = false;
  std::int64_t logSizeLimitMB = 0;

  // logSizeLimitMB in bytes when the limit is on, else 0 (no limit).
  std::int64_t LogSizeLimitBytes() const;
  std::chrono::seconds RetryInterval() const { return std::chrono::seconds(retryIntervalSeconds); }

  bool operator==(const Preferences&) const = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{
        field("downloadDirectory", &Preferences::downloadDirectory),
        field("askEveryTime", &Preferences::askEveryTime),
        field("maxUploadBytesPerSecond", &Preferences::maxUploadBytesPerSecond),
        field("maxDownloadBytesPerSecond", &Preferences::maxDownloadBytesPerSecond),
        field("uploadLimitEnabled", &Preferences::uploadLimitEnabled),
        field("uploadLimitMbps", &Preferences::uploadLimitMbps),
        field("downloadLimitEnabled", &Preferences::downloadLimitEnabled),
        field("downloadLimitMbps", &Preferences::downloadLimitMbps),
        field("alwaysOnTop", &Preferences::alwaysOnTop),
        field("transferStatusNotifications", &Preferences::transferStatusNotifications),
        field("autoDeliveryNotifications", &Preferences::autoDeliveryNotifications),
        field("logLevel", &Preferences::logLevel),
        field("theme", &Preferences::theme),
        field("transferListCleanup", &Preferences::transferListCleanup),
        field("lowDiskSpacePercent", &Preferences::lowDiskSpacePercent),
        field("queueingEnabled", &Preferences::queueingEnabled),
        field("maxConcurrentTransfers", &Preferences::maxConcurrentTransfers),
        field("retryEnabled", &Preferences::retryEnabled),
        field("retryAttempts", &Preferences::retryAttempts),
        field("retryIntervalSeconds", &Preferences::retryIntervalSeconds),
        field("logSizeLimitEnabled", &Preferences::logSizeLimitEnabled),
        field("logSizeLimitMB", &Preferences::logSizeLimitMB),
    };
  }
};

inline constexpr double kBytesPerSecondPerMbps = 125'000;

// The built-in settings; the download folder is "Downloads" in $HOME, empty when $HOME is unknown.
Preferences Default();

// The settings in the file, normalized; the defaults when there is no file.
base::Result<Preferences> Load();

// JSON text applied over `base` (absent keys keep base's values), with files from versions that
// stored only byte rates converted. Not normalized.
base::Result<Preferences> Decode(std::string_view data, const Preferences& base);

// Normalizes, creates the download folder, then replaces the file (never half-written).
base::Status Save(const Preferences& preferences);

// Where the file lives: <configuration folder>/TamloConnect/preferences.json.
base::Result<std::string> filePath();

// Every bound and allowed value applied; fails when the download folder is not absolute or holds a
// NUL character.
base::Result<Preferences> normalize(Preferences preferences);

// Brings one limit's switch, megabit value and byte rate into agreement.
void normalizeBandwidth(bool& enabled, double& mbps, std::int64_t& bytesPerSecond);

// How the rest of the application reads and writes the settings, so tests can put another store
// in place of the file.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Preferences> Load() = 0;
  virtual base::Status Save(const Preferences& preferences) = 0;
};

// The preferences file, through Load and Save above.
class FileStore final : public Store {
 public:
  base::Result<Preferences> Load() override;
  base::Status Save(const Preferences& preferences) override;
};

}  // namespace connectprefs
