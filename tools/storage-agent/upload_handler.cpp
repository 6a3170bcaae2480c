// The agent's side of an upload stream: it names the chunks it still needs, then takes chunk
// frames with their bytes and a completion frame, answering each with one acknowledgement, in the
// order the frames came.

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <thread>
#include <vector>

#include "agent/internal/base/strings.h"
#include "tools/storage-agent/stream_handlers.h"
#include "tools/storage-agent/write_behind.h"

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
      : work_(work), partial_(std::move(partial)), writer_(partial_) {}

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
      if (!take(frame)) return;  // the stream broke or the connection was dropped
    }
    writer_.finish();
    if (!broken_) (void)work_.io.stream().closeWrite();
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

  // Answers one frame. A good chunk is acknowledged once it is written, which goes on while the
  // next frame comes in; every other answer waits for that acknowledgement, to keep the order.
  bool take(const transfer::chunkFrame& frame) {
    if (frame.kind == transfer::kChunkFrameKind) {
      auto bytes = receiveBytes(frame.length);
      if (!bytes) return false;
      auto verdict = checkChunk(frame, *bytes);
      writer_.finish();
      if (broken_) return false;
      if (!verdict) return acknowledge(verdict.error());
      const transfer::Chunk& chunk = **verdict;
      writer_.store(chunk, manifest().chunks->size() > 1,
                    [this, index = chunk.index](base::Status stored) { acknowledge(verdictOnStore(index, stored)); });
      return true;
    }
    writer_.finish();
    if (broken_) return false;
    if (frame.kind == transfer::kCompleteFrameKind) return acknowledge(completeUpload());
    return acknowledge(refusal(frame.index, "unexpected frame kind " + base::quote(frame.kind)));
  }

  // Sends one acknowledgement, on whichever thread the answer was made; false when the stream broke.
  bool acknowledge(const transfer::chunkAck& ack) {
    if (stalled()) return true;
    if (work_.agent.faults.ackDelay.count() > 0) std::this_thread::sleep_for(work_.agent.faults.ackDelay);
    if (auto written = transfer::writeFrame(work_.io, ack); !written) {
      log("could not acknowledge a frame: " + written.error().message());
      broken_ = true;
      return false;
    }
    ++acknowledged_;
    return true;
  }

  // The chunk bytes that follow a frame; nothing when the stream broke or the connection was
  // dropped on purpose.
  std::optional<std::span<const std::byte>> receiveBytes(std::int64_t length) {
    const auto allowance = work_.agent.tripwire.take(length);
    const std::span<std::byte> bytes = writer_.buffer(static_cast<std::size_t>(length));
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

  // The manifest's chunk that the bytes are, or the refusal that answers them.
  std::expected<const transfer::Chunk*, transfer::chunkAck> checkChunk(const transfer::chunkFrame& frame,
                                                                      std::span<const std::byte> bytes) {
    if (completed_) return std::unexpected(refusal(frame.index, "upload is already complete"));
    const auto& chunks = manifest().chunks;
    if (!chunks || frame.index < 0 || frame.index >= static_cast<std::int64_t>(chunks->size())) {
      return std::unexpected(refusal(frame.index, "chunk index is outside the manifest"));
    }
    const transfer::Chunk& chunk = (*chunks)[static_cast<std::size_t>(frame.index)];
    if (frame.length != chunk.length) {
      return std::unexpected(refusal(frame.index, "chunk length does not match the manifest"));
    }
    if (work_.agent.faults.refuseChunk == frame.index) {
      return std::unexpected(
          refusal(frame.index, fmt::format("chunk {} refused by the --refuse-chunk switch", frame.index)));
    }
    if (!transfer::VerifyChunk(bytes, chunk.sha256)) {
      log(fmt::format("chunk {} failed verification", frame.index));
      auto ack = refusal(frame.index, "checksum mismatch");
      ack.integrityStatus = kMismatch;
      return std::unexpected(std::move(ack));
    }
    return &chunk;
  }

  transfer::chunkAck verdictOnStore(std::int64_t index, const base::Status& stored) const {
    if (!stored) {
      log(fmt::format("could not store chunk {}: {}", index, stored.error().message()));
      return refusal(index, "could not store chunk: " + stored.error().message());
    }
    return transfer::chunkAck{.accepted = true, .index = index, .integrityStatus = std::string(kVerified)};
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
  bool completed_ = false;
  // Written by the writing thread too, always before the handler's next finish() reads them.
  std::int64_t acknowledged_ = 0;
  bool broken_ = false;
  // Holds the chunk bytes, aligned so the disk can take them directly. Last, so that it is gone
  // (waiting for a write in progress) before anything the write's acknowledgement uses.
  WriteBehind writer_;
};

}  // namespace

void serveUpload(const StreamWork& work) { UploadStream(work, work.agent.uploads.open(work.path)).run(); }

}  // namespace storageagent
