#pragma once

// Free space on the disk that receives downloads: the measurement, the summary the main window
// polls for its low-space banner, and the check every download attempt makes before it writes.

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/connectlog/connectlog.h"
#include "agent/internal/connectprefs/prefs.h"

namespace connectbridge {

// Free and total bytes of the file system that holds a path.
struct DiskUsage {
  std::uint64_t freeBytes = 0;
  std::uint64_t totalBytes = 0;
};

// How free space is measured; tests put a fake in place of systemDiskUsage.
using DiskUsageFunc = std::function<base::Result<DiskUsage>(const std::string& path)>;

// The file system of the path, or of its nearest existing ancestor when the path does not exist
// yet: free counts the blocks open to unprivileged users. Fails with "no existing folder found
// above <path>" when no ancestor exists, or with the statvfs error.
base::Result<DiskUsage> systemDiskUsage(const std::string& path);

// The download folder's disk, as the main window shows it.
struct DiskSpace {
  std::string path;
  std::uint64_t freeBytes = 0;
  std::uint64_t totalBytes = 0;
  double freePercent = 0;  // 0 when the size is unknown
  std::int64_t thresholdPercent = 0;
  bool low = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("path", &DiskSpace::path), field("freeBytes", &DiskSpace::freeBytes),
                      field("totalBytes", &DiskSpace::totalBytes), field("freePercent", &DiskSpace::freePercent),
                      field("thresholdPercent", &DiskSpace::thresholdPercent), field("low", &DiskSpace::low)};
  }
};

// The summary of the preferred download folder's disk; the preferences' and the measurement's
// errors are returned as they are.
base::Result<DiskSpace> DownloadDiskSpace(connectprefs::Store& preferences, const DiskUsageFunc& diskUsage);

// "not enough disk space", the cause of every refusal (Kind::NotEnoughDiskSpace).
base::Error errNotEnoughDiskSpace();

// What the space check uses of the bridge.
struct DownloadSpaceEnvironment {
  const DiskUsageFunc& diskUsage;
  connectlog::Logger& logger;
  // The bytes other running downloads still have to write; asked only when a warning level is set.
  std::function<std::int64_t()> pendingBytes;
};

// Before a download writes `neededBytes` to `destination`: a permanent error wrapping
// errNotEnoughDiskSpace when the file does not fit, else the low-space warning text (empty when
// there is none). A disk that cannot be measured is logged and passes without a warning.
base::Result<std::string> checkDownloadSpace(const DownloadSpaceEnvironment& environment, std::string_view transferID,
                                             std::string_view destination, std::int64_t neededBytes,
                                             std::int64_t thresholdPercent);

// What one transfer still has to write to disk: totalBytes - transferredBytes for a download that
// is starting, transferring or paused, else 0.
std::int64_t owedDownloadBytes(std::string_view operation, std::string_view state, std::int64_t totalBytes,
                               std::int64_t transferredBytes);

// The bytes that the sessions other than `leftOutID` still have to write. The map is copied under
// `bridgeMu`, then each session is read under its own `mu` alone, so the two locks are never held
// together. A session offers mu, creds.Operation and status.{state, totalBytes, transferredBytes}.
template <class SessionMap>
std::int64_t pendingDownloadBytes(std::mutex& bridgeMu, const SessionMap& sessions, std::string_view leftOutID) {
  std::vector<typename SessionMap::mapped_type> others;
  {
    std::lock_guard lock(bridgeMu);
    others.reserve(sessions.size());
    for (const auto& [id, session] : sessions) {
      if (id != leftOutID) others.push_back(session);
    }
  }
  std::int64_t pending = 0;
  for (const auto& session : others) {
    std::lock_guard lock(session->mu);
    const std::int64_t owed = owedDownloadBytes(session->creds.Operation, session->status.state,
                                                session->status.totalBytes, session->status.transferredBytes);
    if (__builtin_add_overflow(pending, owed, &pending)) pending = std::numeric_limits<std::int64_t>::max();
  }
  return pending;
}

// Bytes for people, in steps of 1024: "1023 B", "1.5 KB", "10 KB", "2048 TB".
std::string formatByteSize(std::uint64_t bytes);

}  // namespace connectbridge
