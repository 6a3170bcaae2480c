#pragma once

// Writing one download to disk: the chunks go, one at a time and each at its manifest offset, into
// "<destination>.tamlopart", which is flushed to stable storage and then renamed onto the
// destination. A failed or stopped attempt removes its partial file and leaves the destination as
// it was; an existing destination is only ever replaced by the final rename, and with
// hooks.nextFreeName only the file that was there when the attempt began.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/transfer/manifest.h"

namespace connectbridge {

inline constexpr std::string_view kPartialFileSuffix = ".tamlopart";

// How far an attempt has come, reported after each chunk is on disk.
struct DownloadProgress {
  std::int64_t writtenBytes = 0;  // in this attempt
  double speedBps = 0;            // writtenBytes over the time since the first chunk was asked for
};

// What the writer needs around the file itself. For a real download, readChunk and complete are
// the download stream's ReadChunk and Complete, and waitForBandwidth waits on the transfer's own
// limiter, then on the bridge-wide download limiter.
struct DownloadHooks {
  // The verified bytes of the chunk with this manifest index, valid until the next call.
  std::function<base::Result<std::span<const std::byte>>(std::int64_t index)> readChunk;
  // Ends the agent's side of the transfer once the file is in place; may be empty.
  std::function<base::Status()> complete;
  // Holds the caller until `bytes` may pass; false when `stop` closed first. Empty: no limit.
  std::function<bool(std::int64_t bytes, const base::Signal& stop)> waitForBandwidth;
  // Called after each chunk is written; may be empty.
  std::function<void(const DownloadProgress&)> progress;
  // Closed when the transfer must end: the writer stops at once and cleans up.
  base::Signal stop;
  // A free path (claimed for this download) for the finished file when a file appeared at the
  // destination while the attempt ran: that file is never replaced. Empty: the destination is
  // replaced, whatever is there.
  std::function<base::Result<std::string>()> nextFreeName;
};

struct WrittenDownload {
  // The result of hooks.complete. The file is whole and in place either way, so a failed
  // handshake is only worth a log line.
  base::Status handshake;
  // Where the file is: the destination, or the free path it moved to (hooks.nextFreeName).
  std::string savedPath;
};

// Writes the manifest's chunks to disk and moves the finished file onto `destination`.
// Failures, all permanent unless noted: "could not create the file: <cause>"; "transferring block
// N failed: <cause>" (the cause decides about retrying; a chunk whose size differs from its
// manifest entry is permanent); "writing to disk failed: <cause>"; "could not save the file to
// disk: <cause>"; "could not rename the completed file: <cause>"; base::cancelledError() when
// stop closed.
base::Result<WrittenDownload> writeDownloadToDisk(const std::string& destination, const transfer::Manifest& manifest,
                                                  const DownloadHooks& hooks);

}  // namespace connectbridge
