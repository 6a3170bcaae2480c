// The agent's side of an upload stream: it names the chunks it still needs, then takes chunk
// frames with their bytes and a completion frame, answering each with one acknowledgement, in the
// order the frames came.

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <vector>

#include "agent/internal/base/direct_io.h"
#include "agent/internal/base/strings.h"
#include "tools/storage-agent/stream_handlers.h"

namespace storageagent {

namespace {

constexpr std::string_view kVerified = "verified";
constexpr std::string_view kMismatch = "mismatch";

transfer::chunkAck refusal(std::int64_t index, std::string reason) {
  return transfer::chunkAck{.accepted = false, .index = index, .error = std::move(reason)};
}

class UploadStream {
 public:
  UploadStream(const StreamWork& work, std::shared_ptr<PartialUpload> partial)
      : work_(work), partial_(std::move(partial)) {}

  void run() {
    const transfer::transferAccept accept{.accepted = true, .missingIndexes = partial_->missingIndexes(manifest())};
    if (auto written = transfer::writeFrame(work_.io, accept); !written) {
      log("could not answer the hello: " + written.error().message());
      return;
    }
    while (true) {
      transfer::chunkFrame frame;
      if (auto read = transfer::readFrame(work_.io, frame); !read) {
        if (!read.error().is(base::Kind::EndOfStream)) log("stream failed: " + read.error().message());
        break;
      }
      std::optional<transfer::chunkAck> ack = answer(frame);
      if (!ack) return;  // the stream broke or the connection was dropped
      if (stalled()) continue;
      if (work_.agent.faults.ackDelay.count() > 0) std::this_thread::sleep_for(work_.agent.faults.ackDelay);
      if (auto written = transfer::writeFrame(work_.io, *ack); !written) {
        log("could not acknowledge a frame: " + written.error().message());
        return;
      }
      ++acknowledged_;
    }
    (void)work_.io.stream().closeWrite();
  }

 private:
  const transfer::Manifest& manifest() const { return work_.hello.manifest; }

  bool stalled() const {
    const auto& stallAfter = work_.agent.faults.stallAfterChunks;
    return stallAfter && acknowledged_ >= *stallAfter;
  }

  void log(std::string_view what) const {
    work_.agent.log(fmt::format("upload of {}: {}", base::quote(work_.path), what));
  }

  std::optional<transfer::chunkAck> answer(const transfer::chunkFrame& frame) {
    if (frame.kind == transfer::kChunkFrameKind) {
      auto bytes = receiveBytes(frame.length);
      if (!bytes) return std::nullopt;
      return verdictOnChunk(frame, *bytes);
    }
    if (frame.kind == transfer::kCompleteFrameKind) return completeUpload();
    return refusal(frame.index, "unexpected frame kind " + base::quote(frame.kind));
  }

  // The chunk bytes that follow a frame; nothing when the stream broke or the connection was
  // dropped on purpose.
  std::optional<std::span<const std::byte>> receiveBytes(std::int64_t length) {
    const auto allowance = work_.agent.tripwire.take(length);
    const std::span<std::byte> bytes = buffer_.resize(static_cast<std::size_t>(length));
    if (auto read = transfer::readFull(work_.io, bytes.first(static_cast<std::size_t>(allowance.bytes))); !read) {
      log("stream failed inside chunk bytes: " + read.error().message());
      return std::nullopt;
    }
    if (allowance.drop) {
      work_.agent.drop(work_.connection, work_.path);
      return std::nullopt;
    }
    return bytes;
  }

  transfer::chunkAck verdictOnChunk(const transfer::chunkFrame& frame, std::span<const std::byte> bytes) {
    if (completed_) return refusal(frame.index, "upload is already complete");
    const auto& chunks = manifest().chunks;
    if (!chunks || frame.index < 0 || frame.index >= static_cast<std::int64_t>(chunks->size())) {
      return refusal(frame.index, "chunk index is outside the manifest");
    }
    const transfer::Chunk& chunk = (*chunks)[static_cast<std::size_t>(frame.index)];
    if (frame.length != chunk.length) return refusal(frame.index, "chunk length does not match the manifest");
    if (work_.agent.faults.refuseChunk == frame.index) {
      return refusal(frame.index, fmt::format("chunk {} refused by the --refuse-chunk switch", frame.index));
    }
    if (!transfer::VerifyChunk(bytes, chunk.sha256)) {
      log(fmt::format("chunk {} failed verification", frame.index));
      auto ack = refusal(frame.index, "checksum mismatch");
      ack.integrityStatus = kMismatch;
      return ack;
    }
    if (auto stored = partial_->store(chunk, bytes, chunks->size() > 1); !stored) {
      log(fmt::format("could not store chunk {}: {}", frame.index, stored.error().message()));
      return refusal(frame.index, "could not store chunk: " + stored.error().message());
    }
    return transfer::chunkAck{.accepted = true, .index = frame.index, .integrityStatus = std::string(kVerified)};
  }

  transfer::chunkAck completeUpload() {
    if (!completed_) {
      auto stored = partial_->complete(manifest(), work_.agent.data.fileFor(work_.path));
      if (!stored) {
        log("not completed: " + stored.error().message());
        return refusal(0, stored.error().message());
      }
      // Every chunk was verified against the manifest: a download need not hash the file again.
      work_.agent.files.remember(work_.path, *stored, manifest());
      completed_ = true;
      log(fmt::format("complete, {} bytes", manifest().size));
    }
    return transfer::chunkAck{.accepted = true, .integrityStatus = std::string(kVerified)};
  }

  const StreamWork& work_;
  std::shared_ptr<PartialUpload> partial_;
  base::AlignedBuffer buffer_;  // one chunk's bytes, reused; aligned so the disk can take them directly
  bool completed_ = false;
  std::int64_t acknowledged_ = 0;
};

}  // namespace

void serveUpload(const StreamWork& work) { UploadStream(work, work.agent.uploads.open(work.path)).run(); }

}  // namespace storageagent
