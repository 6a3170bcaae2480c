// The agent's side of a download stream: the stored file's manifest, then each chunk in order
// (the next once the previous one is acknowledged, or up to the download window ahead), then the
// completion frame.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agent/internal/base/direct_io.h"
#include "agent/internal/base/reusable_buffer.h"
#include "agent/internal/base/strings.h"
#include "tools/storage-agent/stream_handlers.h"

namespace storageagent {

namespace {

class DownloadStream {
 public:
  DownloadStream(const StreamWork& work, StoredFile file)
      : work_(work),
        file_(std::move(file)),
        localPath_(work.agent.data.fileFor(work.path)),
        reader_(file_.file.get(), localPath_) {}

  void run() {
    const transfer::transferAccept accept{.accepted = true, .manifest = file_.manifest};
    if (auto written = transfer::writeFrame(work_.io, accept); !written) {
      log("could not answer the hello: " + written.error().message());
      return;
    }
    const std::vector<transfer::Chunk>& chunks = *file_.manifest.chunks;
    const std::size_t window = static_cast<std::size_t>(std::max<std::int64_t>(1, work_.agent.faults.downloadWindow));
    std::size_t sent = 0;
    const auto& stallAfter = work_.agent.faults.stallAfterChunks;
    for (std::size_t acked = 0; acked < chunks.size(); ++acked) {
      for (; sent < chunks.size() && sent - acked < window; ++sent) {
        if (stallAfter && static_cast<std::int64_t>(sent) >= *stallAfter) return waitForTheClientToGo();
        if (!send(chunks[sent])) return;
        // The next chunk comes off the disk while this one is on the wire.
        if (sent + 1 < chunks.size() && !readAhead(chunks[sent + 1])) return;
      }
      if (!acknowledged(chunks[acked].index)) return;
    }
    if (!complete()) return;
    log(fmt::format("complete, {} bytes", file_.manifest.size));
    finishStream(work_.io);
  }

 private:
  void log(std::string_view what) const {
    work_.agent.log(fmt::format("download of {}: {}", base::quote(work_.path), what));
  }

  // Reads whatever still comes, until the stream or the connection ends.
  void waitForTheClientToGo() {
    transfer::chunkAck ack;
    while (transfer::readFrame(work_.io, ack)) {
    }
  }

  // Reads the chunk into the spare buffer, for the next send.
  bool readAhead(const transfer::Chunk& chunk) {
    if (auto read = reader_.readAt(spare_.take(), static_cast<std::size_t>(chunk.length), chunk.offset); !read) {
      log(fmt::format("cannot read chunk {}: {}", chunk.index, read.error().message()));
      return false;
    }
    spareIndex_ = chunk.index;
    return true;
  }

  bool send(const transfer::Chunk& chunk) {
    if (spareIndex_ != chunk.index && !readAhead(chunk)) return false;
    std::swap(current_, spare_);
    spareIndex_ = -1;
    const std::span<std::byte> bytes(current_.taken().data(), current_.taken().size());
    if (work_.agent.faults.corruptDownloadChunk == chunk.index) bytes[0] ^= std::byte{0xff};

    const transfer::chunkFrame frame{.kind = std::string(transfer::kChunkFrameKind),
                                     .index = chunk.index,
                                     .length = chunk.length,
                                     .sha256 = chunk.sha256.hex()};
    const auto allowance = work_.agent.tripwire.take(chunk.length);
    if (allowance.drop) {
      // The frame and as many bytes as the switch allows, then the connection goes.
      if (transfer::writeFrame(work_.io, frame)) {
        (void)transfer::writeAll(work_.io, bytes.first(static_cast<std::size_t>(allowance.bytes)));
      }
      work_.agent.drop(work_.connection, work_.path);
      return false;
    }
    if (auto written = transfer::writeFrameWithData(work_.io, frame, bytes, current_.keeper()); !written) {
      log(fmt::format("could not send chunk {}: {}", chunk.index, written.error().message()));
      return false;
    }
    return true;
  }

  bool acknowledged(std::int64_t index) {
    transfer::chunkAck ack;
    if (auto read = transfer::readFrame(work_.io, ack); !read) {
      log(fmt::format("no acknowledgement of chunk {}: {}", index, read.error().message()));
      return false;
    }
    if (!ack.accepted) {
      log(fmt::format("chunk {} refused by the client: {}", index, ack.error));
      return false;
    }
    if (ack.index != index) {
      log(fmt::format("acknowledgement for chunk {} while chunk {} was due", ack.index, index));
      return false;
    }
    return true;
  }

  bool complete() {
    const transfer::chunkFrame frame{.kind = std::string(transfer::kCompleteFrameKind)};
    if (auto written = transfer::writeFrame(work_.io, frame); !written) {
      log("could not send the completion: " + written.error().message());
      return false;
    }
    transfer::chunkAck ack;
    if (auto read = transfer::readFrame(work_.io, ack); !read) {
      log("no acknowledgement of the completion: " + read.error().message());
      return false;
    }
    if (!ack.accepted) {
      log("completion refused by the client: " + ack.error);
      return false;
    }
    return true;
  }

  const StreamWork& work_;
  StoredFile file_;
  const std::string localPath_;
  base::DirectReader reader_;
  // The chunk being sent, and the next one read ahead (spareIndex_, or -1); both reused once the
  // stream, which holds a chunk until the client's transport acknowledged it, has let go.
  base::ReusableBuffer<base::AlignedBuffer> current_;
  base::ReusableBuffer<base::AlignedBuffer> spare_;
  std::int64_t spareIndex_ = -1;
};

}  // namespace

void serveDownload(const StreamWork& work) {
  auto file = work.agent.files.open(base::Context::background(), work.path, work.assignment.chunkSizeBytes);
  if (!file) {
    const std::string reason =
        file.error().is(base::Kind::NotExist)
            ? "file " + base::quote(work.path) + " not found on this storage agent"
            : "cannot read stored file " + base::quote(work.path) + ": " + file.error().message();
    work.agent.log(fmt::format("refused download of {}: {}", base::quote(work.path), reason));
    refuse(work.io, reason);
    return;
  }
  DownloadStream(work, std::move(*file)).run();
}

}  // namespace storageagent
