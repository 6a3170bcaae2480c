/*
 * Measures the disk behind a path and judges whether a download fits on it. Both the window
 * summary and the check before a download go through an injected measuring function. The check
 * works in two stages: a file larger than the free space is refused, and one that fits may still
 * earn a warning once the bytes owed by other downloads are subtracted. Signed arithmetic is
 * clamped throughout, so odd sizes give 0 or the maximum instead of wrapping.
 */
#include "agent/internal/connectbridge/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "agent/internal/connectbridge/download_placement.h"
#include "agent/internal/connectbridge/retry_basics.h"
#include "agent/internal/connectbridge/session.h"

namespace connectbridge {

namespace {

// The folder above a cleaned path; "." and "/" are their own parents.
std::string parentFolder(const std::string& cleaned) {
  const auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0, and cutting there would give an empty path instead of the root.
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// A plain cast of a count above the signed maximum would turn negative and read as a full disk.
std::int64_t clampToInt64(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// free - needed - pending, at least 0.
std::int64_t remainingAfter(std::uint64_t freeBytes, std::int64_t neededBytes, std::int64_t pendingBytes) {
  std::int64_t remaining = clampToInt64(freeBytes);
  if (__builtin_sub_overflow(remaining, neededBytes, &remaining)) return 0;
  // With 100 free, 60 needed and 80 pending the result is -40, which is returned as 0.
  if (__builtin_sub_overflow(remaining, pendingBytes, &remaining)) return 0;
  return remaining < 0 ? 0 : remaining;
}

}  // namespace

base::Result<DiskUsage> systemDiskUsage(const std::string& path) {
  std::string existing = cleanPath(path);
  struct stat info {};
  // Climbs one folder at a time: for /a/b/c where only /a exists it tries /a/b/c, /a/b and then
  // /a. A parent equal to its child means the top was reached, which ends the loop.
  while (::stat(existing.c_str(), &info) != 0) {
    std::string parent = parentFolder(existing);
    if (parent == existing) return base::fail(fmt::format("no existing folder found above {}", path));
    existing = std::move(parent);
  }
  struct statvfs disk {};
  if (::statvfs(existing.c_str(), &disk) != 0) {
    return base::failWrap("statvfs " + existing, base::Error::fromErrno(errno));
  }
  // Block counts are in units of f_frsize; they are widened to 64 bits before multiplying so that
  // the product cannot overflow a narrower type.
  return DiskUsage{
      .freeBytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize,
      .totalBytes = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize,
  };
}

base::Result<DiskSpace> DownloadDiskSpace(connectprefs::Store& preferences, const DiskUsageFunc& diskUsage) {
  auto settings = preferences.Load();
  if (!settings) return base::fail(std::move(settings.error()));
  auto usage = diskUsage(settings->downloadDirectory);
  if (!usage) return base::fail(std::move(usage.error()));
  DiskSpace space{
      .path = settings->downloadDirectory,
      .freeBytes = usage->freeBytes,
      .totalBytes = usage->totalBytes,
      .freePercent = usage->totalBytes == 0
                         ? 0
                         : static_cast<double>(usage->freeBytes) / static_cast<double>(usage->totalBytes) * 100,
      .thresholdPercent = settings->lowDiskSpacePercent,
  };
  // A threshold of 0 turns the banner off. An unknown size has a freePercent of 0 and would look
  // low without the totalBytes test. Exactly 10 % free at a level of 10 is not low.
  space.low = space.thresholdPercent > 0 && space.totalBytes > 0 &&
              space.freePercent < static_cast<double>(space.thresholdPercent);
  return space;
}

base::Error errNotEnoughDiskSpace() {
  return base::Error("not enough disk space").withKind(base::Kind::NotEnoughDiskSpace);
}

base::Result<std::string> checkDownloadSpace(const DownloadSpaceEnvironment& environment, std::string_view transferID,
                                             std::string_view destination, std::int64_t neededBytes,
                                             std::int64_t thresholdPercent) {
  // The folder is measured, not the file, as the file need not exist yet.
  auto usage = environment.diskUsage(parentFolder(cleanPath(destination)));
  if (!usage) {
    environment.logger.warn(
        "Quorin Rededez could not measure free disk space before a download; continuing without the check",
        {{"transfer_id", transferID}, {"error", usage.error()}});
    return std::string();
  }
  // The sign is tested first because a negative size would become huge in the unsigned comparison.
  // A file that exactly fills the free space passes, and pending bytes play no part in a refusal.
  if (neededBytes > 0 && usage->freeBytes < static_cast<std::uint64_t>(neededBytes)) {
    base::Error notEnough = errNotEnoughDiskSpace();
    std::string text = fmt::format("{}: this download needs {} but only {} is free on the destination disk",
                                   notEnough.message(), formatByteSize(static_cast<std::uint64_t>(neededBytes)),
                                   formatByteSize(usage->freeBytes));
    // The inner error keeps the NotEnoughDiskSpace kind while permanentError adds its own, so
    // callers can test for either.
    return base::fail(permanentError(base::Error(std::move(text), std::move(notEnough))));
  }
  // Leaves before pendingBytes is called, and keeps a zero total out of the division below.
  if (thresholdPercent < 1 || usage->totalBytes == 0) return std::string();

  const std::int64_t pending = environment.pendingBytes ? environment.pendingBytes() : 0;
  const std::int64_t remaining = remainingAfter(usage->freeBytes, neededBytes, pending);
  const double percent = static_cast<double>(remaining) / static_cast<double>(usage->totalBytes) * 100;
  // With 100 GB free of 1000, 60 needed and 35 pending, 5 GB or 0.5 % remains, which is under a
  // level of 10 and warns.
  if (percent >= static_cast<double>(thresholdPercent)) return std::string();

  environment.logger.warn("Quorin Rededez download will leave little free disk space",
                          {{"transfer_id", transferID},
                           {"needed_bytes", neededBytes},
                           {"free_bytes", usage->freeBytes},
                           {"pending_bytes", pending},
                           {"remaining_percent", percent},
                           {"threshold_percent", thresholdPercent}});
  return fmt::format(
      "Low disk space: after this download about {} ({:.0f} %) will be free on the destination disk, below the {} % "
      "warning level.",
      formatByteSize(static_cast<std::uint64_t>(remaining)), percent, thresholdPercent);
}

std::int64_t owedDownloadBytes(std::string_view operation, std::string_view state, std::int64_t totalBytes,
                               std::int64_t transferredBytes) {
  if (operation != kOperationDownload) return 0;
  if (state != kStateStarting && state != kStateTransferring && state != kStatePaused) return 0;
  std::int64_t owed = 0;
  // 100 total with 40 transferred owes 60; with 150 transferred the difference is -50 and counts
  // as 0, so it cannot reduce the sum of the others.
  if (__builtin_sub_overflow(totalBytes, transferredBytes, &owed)) return 0;
  return owed > 0 ? owed : 0;
}

std::string formatByteSize(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The unit is settled before rounding, so one byte under 1 MB prints as "1024 KB". The last unit
  // has no further step, and larger values just grow in TB.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  if (value >= 10 || unit == 0) return fmt::format("{:.0f} {}", value, kUnits[unit]);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace connectbridge
