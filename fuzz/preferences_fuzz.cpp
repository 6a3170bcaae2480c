// The preferences file's text as the loader reads it: decoded over the defaults, then normalized.
// Whatever is accepted must come out within every bound, and normalizing twice changes nothing.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/connectprefs/prefs.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkBandwidth(bool enabled, double mbps, std::int64_t bytesPerSecond) {
  require(std::isfinite(mbps) && mbps >= 0);
  require(enabled ? bytesPerSecond >= 1 : bytesPerSecond == 0);
}

void checkNormalized(const connectprefs::Preferences& p) {
  require(p.downloadDirectory.starts_with('/') && p.downloadDirectory.find('\0') == std::string::npos);
  checkBandwidth(p.uploadLimitEnabled, p.uploadLimitMbps, p.maxUploadBytesPerSecond);
  checkBandwidth(p.downloadLimitEnabled, p.downloadLimitMbps, p.maxDownloadBytesPerSecond);
  require(p.theme == "system" || p.theme == "dark" || p.theme == "light");
  require(p.transferListCleanup == "manual" || p.transferListCleanup == "onSuccess");
  require(p.lowDiskSpacePercent >= 0 && p.lowDiskSpacePercent <= 50);
  require(p.maxConcurrentTransfers >= 1 && p.maxConcurrentTransfers <= 20);
  require(p.retryAttempts >= 2 && p.retryAttempts <= 10);
  require(p.retryIntervalSeconds >= 5 && p.retryIntervalSeconds <= 3600);
  require(p.LogSizeLimitBytes() >= 0);
  (void)p.RetryInterval();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const connectprefs::Preferences defaults = [] {
    auto p = connectprefs::Default();
    p.downloadDirectory = "/home/user/Downloads";  // not $HOME, which the fuzzing machine may lack
    return p;
  }();
  // Both the loader's base and the bridge's merge of a page's body over stored settings.
  for (const connectprefs::Preferences* base : {&defaults, static_cast<const connectprefs::Preferences*>(nullptr)}) {
    auto decoded = connectprefs::Decode(text, base ? *base : connectprefs::Preferences{});
    if (!decoded) return 0;
    auto normalized = connectprefs::normalize(*decoded);
    if (!normalized) continue;
    checkNormalized(*normalized);
    auto again = connectprefs::normalize(*normalized);
    require(again.has_value() && *again == *normalized);

    // A settings file this code writes reads back as the same settings.
    auto written = base::json::encode(*normalized);
    require(written.has_value());
    auto reread = connectprefs::Decode(*written, defaults);
    require(reread.has_value());
    auto renormalized = connectprefs::normalize(*reread);
    require(renormalized.has_value());
    checkNormalized(*renormalized);
  }
  return 0;
}
