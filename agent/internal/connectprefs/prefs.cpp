/*
 * Loads, checks and stores the user's settings as a JSON file. On reading, the text is decoded
 * over the defaults, byte-only speed limits are converted, and the result is normalized. On
 * writing, the record is normalized first, then the folders are made and the file is replaced. No
 * settings are kept between calls, so a load sees what is in the file at that moment. Errors
 * travel back as results, most with a prefix naming the failed step.
 */
#include "agent/internal/connectprefs/prefs.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include <boost/json/object.hpp>

#include "agent/internal/base/files.h"
#include "agent/internal/base/strings.h"
#include "agent/internal/connectlog/connectlog.h"

namespace connectprefs {

namespace {

constexpr std::string_view kFileName = "preferences.json";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::int64_t kBytesPerMiB = 1'048'576;

std::string defaultDownloadDirectory() {
  const std::string home = base::homeDir();
  // The empty result is not an absolute path, so normalize rejects it when no other folder is
  // given.
  if (home.empty()) return "";
  return (std::filesystem::path(home) / "Downloads").lexically_normal().string();
}

// Files from versions without the megabit settings carry only the byte rate; a file that has the
// switch is taken at its word. Decided by the keys as written, not by the values.
void convertOlderBandwidthKeys(const boost::json::object& object, std::string_view enabledKey,
                               std::string_view bytesKey, bool& enabled, double& mbps, std::int64_t& bytesPerSecond) {
  // With the switch written as off, a leftover byte rate must go. Otherwise normalizeBandwidth
  // would take a rate such as 500 for a limit and turn it on again.
  if (object.contains(enabledKey)) {
    if (!enabled) bytesPerSecond = 0;
  } else if (object.contains(bytesKey)) {
    // A rate of 1,250,000 gives an enabled limit of 10 Mbps. Zero or a negative rate means no
    // limit, whatever the base record had.
    enabled = bytesPerSecond > 0;
    if (enabled) mbps = static_cast<double>(bytesPerSecond) / kBytesPerSecondPerMbps;
  }
}

// Megabits to bytes per second, halves away from zero; saturates instead of overflowing.
std::int64_t bytesPerSecondOf(double mbps) {
  const double rounded = std::round(mbps * kBytesPerSecondPerMbps);
  // 2^63 is exact as a double, while the largest int64 is not. Casting a double of 2^63 or more is
  // undefined, so the test comes before the cast; it also catches a product that became infinite.
  constexpr double kLimit = 0x1p63;
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

// Two-space indentation, one key per line and no newline at the end, so that people can read and
// edit the file.
base::Result<std::string> encodeIndented(const Preferences& preferences) {
  std::string out = "{";
  base::Status status;
  const auto appendMember = [&](const auto& field) {
    // A size of 1 means that only the opening brace is there, so the first member gets no comma.
    out.append(out.size() == 1 ? "\n  " : ",\n  ");
    base::json::appendString(out, field.name);
    out.append(": ");
    status = base::json::appendValue(out, preferences.*field.member);
    return status.has_value();
  };
  // The && fold stops at the first member that fails, which leaves that member's error in status.
  std::apply([&](const auto&... fields) { (void)(appendMember(fields) && ...); }, Preferences::jsonFields());
  if (!status) return base::fail(std::move(status.error()));
  out.append("\n}");
  return out;
}

}  // namespace

// At the upper bound set by normalize, 1,048,576 MiB, the product is 2^40 and fits easily.
std::int64_t Preferences::LogSizeLimitBytes() const { return logSizeLimitEnabled ? logSizeLimitMB * kBytesPerMiB : 0; }

// Members not set here keep their zero values, so both speed limits start switched off. The
// numbers lie within the bounds of normalize.
Preferences Default() {
  Preferences p;
  p.downloadDirectory = defaultDownloadDirectory();
  p.transferStatusNotifications = true;
  p.autoDeliveryNotifications = true;
  p.logLevel = "info";
  p.theme = "system";
  p.transferListCleanup = "manual";
  p.lowDiskSpacePercent = 8;
  p.queueingEnabled = true;
  p.maxConcurrentTransfers = 3;
  p.retryEnabled = true;
  p.retryAttempts = 3;
  p.retryIntervalSeconds = 30;
  p.logSizeLimitEnabled = true;
  p.logSizeLimitMB = 1024;
  return p;
}

base::Result<std::string> filePath() {
  auto dir = base::appConfigDir();
  if (!dir) return base::fail(std::move(dir.error()));
  return *dir + "/" + std::string(kFileName);
}

base::Result<Preferences> Load() {
  auto path = filePath();
  if (!path) return base::fail(std::move(path.error()));
  auto text = base::readFile(*path);
  if (!text) {
    // Only a missing file means defaults. Any other read error is reported, so that existing
    // settings are not silently taken for absent.
    if (text.error().is(base::Kind::NotExist)) return Default();
    return base::failWrap("read preferences", std::move(text.error()));
  }
  auto decoded = Decode(*text, Default());
  if (!decoded) return base::failWrap("parse preferences", std::move(decoded.error()));
  return normalize(std::move(*decoded));
}

base::Result<Preferences> Decode(std::string_view data, const Preferences& base) {
  auto document = base::json::parse(data);
  if (!document) return base::fail(std::move(document.error()));
  Preferences p = base;
  if (auto applied = base::json::decodeInto(*document, p); !applied) return base::fail(std::move(applied.error()));
  // This has to follow decodeInto, which fails for null or an array; get_object needs a real
  // object.
  const boost::json::object& object = document->get_object();
  // These lookups match the exact key, while decodeInto also accepts other letter case.
  convertOlderBandwidthKeys(object, "uploadLimitEnabled", "maxUploadBytesPerSecond", p.uploadLimitEnabled,
                            p.uploadLimitMbps, p.maxUploadBytesPerSecond);
  convertOlderBandwidthKeys(object, "downloadLimitEnabled", "maxDownloadBytesPerSecond", p.downloadLimitEnabled,
                            p.downloadLimitMbps, p.maxDownloadBytesPerSecond);
  return p;
}

base::Status Save(const Preferences& preferences) {
  auto normalized = normalize(preferences);
  if (!normalized) return base::fail(std::move(normalized.error()));
  // Folders come before the file, so a failure here leaves the stored preferences as they were.
  if (auto made = base::makeDirectories(normalized->downloadDirectory, kFolderMode); !made) {
    return base::failWrap("create download directory", std::move(made.error()));
  }
  auto dir = base::appConfigDir();
  if (!dir) return base::fail(std::move(dir.error()));
  if (auto made = base::makeDirectories(*dir, kFolderMode); !made) {
    return base::failWrap("create preferences directory", std::move(made.error()));
  }
  auto text = encodeIndented(*normalized);
  if (!text) return base::failWrap("encode preferences", std::move(text.error()));
  const std::string path = *dir + "/" + std::string(kFileName);
  if (auto written = base::writeFileAtomic(path, *text, kFileMode, ".tmp"); !written) {
    return base::failWrap("write preferences", std::move(written.error()));
  }
  return {};
}

base::Result<Preferences> normalize(Preferences p) {
  std::string_view directory = base::trimSpace(p.downloadDirectory);
  // The default can itself be empty, hence the check for an absolute path comes afterwards.
  p.downloadDirectory = directory.empty() ? defaultDownloadDirectory() : std::string(directory);
  if (!p.downloadDirectory.starts_with('/')) {
    return base::fail("download directory " + base::quote(p.downloadDirectory) + " must be an absolute path");
  }
  // The file system would stop reading the path at the NUL: the folder used would not be the one shown.
  if (p.downloadDirectory.find('\0') != std::string::npos) {
    return base::fail("download directory " + base::quote(p.downloadDirectory) + " must not contain a NUL character");
  }
  normalizeBandwidth(p.uploadLimitEnabled, p.uploadLimitMbps, p.maxUploadBytesPerSecond);
  normalizeBandwidth(p.downloadLimitEnabled, p.downloadLimitMbps, p.maxDownloadBytesPerSecond);
  p.logLevel = connectlog::NormalizeLevel(p.logLevel);
  if (p.theme != "dark" && p.theme != "light") p.theme = "system";
  if (p.transferListCleanup != "onSuccess") p.transferListCleanup = "manual";
  // The template argument is spelled out because the int bounds would not deduce to the member's
  // 64-bit type.
  p.lowDiskSpacePercent = std::clamp<std::int64_t>(p.lowDiskSpacePercent, 0, 50);
  p.maxConcurrentTransfers = std::clamp<std::int64_t>(p.maxConcurrentTransfers, 1, 20);
  p.retryAttempts = std::clamp<std::int64_t>(p.retryAttempts, 2, 10);
  p.retryIntervalSeconds = std::clamp<std::int64_t>(p.retryIntervalSeconds, 5, 3600);
  p.logSizeLimitMB = std::clamp<std::int64_t>(p.logSizeLimitMB, 10, 1'048'576);
  return p;
}

void normalizeBandwidth(bool& enabled, double& mbps, std::int64_t& bytesPerSecond) {
  bytesPerSecond = std::max<std::int64_t>(bytesPerSecond, 0);
  // NaN, infinity and negatives become 0 first, so the comparisons below see a plain number.
  if (!std::isfinite(mbps) || mbps < 0) mbps = 0;
  if (!enabled && mbps == 0 && bytesPerSecond > 0) {
    // Only a byte rate was given: it is the limit.
    enabled = true;
    mbps = static_cast<double>(bytesPerSecond) / kBytesPerSecondPerMbps;
  }
  if (enabled && mbps > 0) {
    // A byte rate of 0 means no limit, so a tiny limit is raised to 1: 0.000001 Mbps is 0.125
    // bytes and would round to 0.
    bytesPerSecond = std::max<std::int64_t>(bytesPerSecondOf(mbps), 1);
    return;
  }
  // Reached when the switch is off or the megabits are 0. The megabits are kept, so 3 Mbps
  // switched off stays 3.
  enabled = false;
  bytesPerSecond = 0;
}

// The namespace is needed: a plain Load() would find this member and call itself without end.
base::Result<Preferences> FileStore::Load() { return connectprefs::Load(); }

base::Status FileStore::Save(const Preferences& preferences) { return connectprefs::Save(preferences); }

}  // namespace connectprefs
