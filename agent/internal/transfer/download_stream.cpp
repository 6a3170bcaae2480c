#include "agent/internal/transfer/download_stream.h"

#include <fmt/format.h>

#include "agent/internal/base/strings.h"

namespace transfer {

namespace {

constexpr std::string_view kDownloadOperation = "download";
constexpr std::string_view kChecksumMismatch = "checksum mismatch";

}  // namespace

base::Status checkDownloadManifestCost(const Manifest& manifest, std::size_t acceptBytes) {
  const std::span<const Chunk> chunks =
      manifest.chunks ? std::span<const Chunk>(*manifest.chunks) : std::span<const Chunk>();
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    if (chunks[i].length < kMinDownloadChunkBytes) {
      return base::fail(fmt::format("agent sent a download manifest whose chunk {} is {} bytes long; every chunk but "
                                    "the last must hold at least {} bytes",
                                    i, chunks[i].length, kMinDownloadChunkBytes));
    }
  }
  const std::size_t needed = kAcceptFrameBaseBytes + chunks.size() * kAcceptFrameBytesPerChunk;
  if (acceptBytes > needed) {
    return base::fail(fmt::format("agent sent a download manifest of {} bytes for {} chunks, more than the {} bytes "
                                  "they need",
                                  acceptBytes, chunks.size(), needed));
  }
  return {};
}

base::Result<std::unique_ptr<ConnectDownloadSession>> DialConnectDownload(const base::Context& ctx,
                                                                          const ConnectCredentials& credentials,
                                                                          connectionPool& pool) {
  // Refusals made here, before any byte leaves, come out the same on every try: both are final.
  if (credentials.Operation != kDownloadOperation) {
    return base::fail(base::Error("connect credentials are not scoped to a download").withKind(base::Kind::Permanent));
  }
  if (auto valid = credentials.validate(); !valid) {
    return base::fail(std::move(valid.error()).withKind(base::Kind::Permanent));
  }

  auto opened = TransferStream::open(ctx, credentials, pool);
  if (!opened) return base::fail(std::move(opened.error()));
  // From here on, dropping the stream gives it up.
  std::unique_ptr<TransferStream> stream = std::move(*opened);

  const transferHello hello{.version = 1,
                            .transferId = credentials.TransferID,
                            .sourceAgentId = credentials.effectiveSourceAgentID(),
                            .token = credentials.Token,
                            .manifest = Manifest{},
                            .operation = std::string(kDownloadOperation)};
  std::size_t acceptBytes = 0;
  auto accept = stream->greet(ctx, hello, &acceptBytes);
  if (!accept) return base::fail(std::move(accept.error()));
  if (!accept->accepted) return base::fail(accept->error.empty() ? "agent rejected download" : accept->error);
  // Every byte written to disk is placed by this manifest: one whose chunks do not cover the file
  // exactly, in order, would leave gaps or overlaps that no digest reveals.
  // Neither check can come out differently on a second try: both refusals are final.
  if (auto valid = validateManifest(0, accept->manifest); !valid) {
    return base::fail(base::wrap("agent sent a download manifest that does not add up", std::move(valid.error()))
                          .withKind(base::Kind::Permanent));
  }
  if (auto bounded = checkDownloadManifestCost(accept->manifest, acceptBytes); !bounded) {
    return base::fail(std::move(bounded.error().withKind(base::Kind::Permanent)));
  }
  return std::make_unique<ConnectDownloadSession>(ConnectDownloadSession::Passkey{}, std::move(stream),
                                                  std::move(accept->manifest));
}

ConnectDownloadSession::ConnectDownloadSession(Passkey, std::unique_ptr<TransferStream> transferStream,
                                               Manifest offered)
    : manifest(std::move(offered)), stream(std::move(transferStream)) {}

ConnectDownloadSession::~ConnectDownloadSession() { Close(); }

void ConnectDownloadSession::setIdleLimit(std::chrono::milliseconds limit) {
  idleLimit = limit;
  stream->io().setIdleLimit(limit);
}

base::Error ConnectDownloadSession::explainStall(base::Error error) const {
  if (idleLimit.count() <= 0 || !error.is(base::Kind::DeadlineExceeded)) return error;
  const auto seconds = std::chrono::duration<double>(idleLimit).count();
  return base::Error(fmt::format("the agent sent nothing for {:g} seconds", seconds), std::move(error));
}

base::Result<std::span<const std::byte>> ConnectDownloadSession::ReadChunk(std::int64_t expectedIndex) {
  chunkFrame frame;
  if (auto read = readFrame(stream->io(), frame); !read) return base::fail(explainStall(std::move(read.error())));
  if (frame.kind != kChunkFrameKind) {
    return base::fail(
        fmt::format("unexpected frame {} while reading chunk {}", base::quote(frame.kind), expectedIndex));
  }
  // readFrame refuses such lengths already; checked again because the buffer below trusts it.
  if (frame.length < 0 || frame.length > kMaxChunkSizeBytes) {
    return base::fail(
        fmt::format("agent sent chunk {} with length {} outside the 64 MiB limit", frame.index, frame.length));
  }

  const std::span<std::byte> bytes = chunkBuffer(static_cast<std::size_t>(frame.length));
  // Hashed as the bytes arrive, so the acknowledgement leaves the moment the last one is in.
  if (auto read = readFull(stream->io(), bytes, hasher); !read) {
    (void)hasher.finish();
    return base::failWrap(fmt::format("read chunk {}", frame.index), explainStall(std::move(read.error())));
  }
  if (hasher.finish() != Sha256Digest(frame.sha256)) {
    // The agent learns why; the verification error is what matters here, not this write's.
    (void)writeFrame(stream->io(),
                     chunkAck{.accepted = false, .index = frame.index, .error = std::string(kChecksumMismatch)});
    return base::fail(fmt::format("chunk {} failed verification", frame.index));
  }
  // Acknowledged before the caller stores it, so the agent sends the next chunk meanwhile.
  if (auto acked = writeFrame(stream->io(), chunkAck{.accepted = true, .index = frame.index}); !acked) {
    return base::fail(std::move(acked.error()));
  }
  if (frame.index != expectedIndex) {
    return base::fail(fmt::format("agent sent chunk {}, expected {} (out-of-order downloads are not supported)",
                                  frame.index, expectedIndex));
  }
  return bytes;
}

base::Status ConnectDownloadSession::Complete() {
  chunkFrame frame;
  if (auto read = readFrame(stream->io(), frame); !read) return base::fail(explainStall(std::move(read.error())));
  if (frame.kind != kCompleteFrameKind) {
    return base::fail(fmt::format("unexpected frame {} while completing download", base::quote(frame.kind)));
  }
  return writeFrame(stream->io(), chunkAck{.accepted = true});
}

void ConnectDownloadSession::Close() {
  if (std::exchange(closed, true)) return;
  stream->giveUp();
}

std::span<std::byte> ConnectDownloadSession::chunkBuffer(std::size_t length) {
  // Not zero-filled: every byte is read into before it is used.
  return buffer.resize(length);
}

}  // namespace transfer
