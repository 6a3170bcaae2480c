#pragma once

// The download stream: one file received from its storage agent on one QUIC stream. A hello, the
// agent's answer with the file's manifest, then each chunk as a frame followed by its bytes in
// manifest order, each verified and acknowledged before it is handed over, then a completion frame.
//
// One thread drives a session at a time; it holds one chunk in memory, reused from chunk to chunk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "agent/internal/base/context.h"
#include "agent/internal/base/direct_io.h"
#include "agent/internal/base/error.h"
#include "agent/internal/transfer/connect_session.h"
#include "agent/internal/transfer/manifest.h"
#include "agent/internal/transfer/transfer_stream.h"

namespace transfer {

class ConnectDownloadSession;

// What one download's manifest may cost. Its chunks are what the agent sends and what this side
// holds for the whole download (about 80 bytes each), so their number is bounded by the file's
// size: every chunk but the last holds at least kMinDownloadChunkBytes. The agent's answer frame
// may carry little beyond its chunks: kAcceptFrameBaseBytes plus kAcceptFrameBytesPerChunk per
// chunk (an entry takes under 200). With the frame limit of 64 MiB, one manifest costs at most
// 64 MiB while it is read and decoded, and about 80 bytes per chunk (80 KiB per 64 MiB of file at
// the smallest chunks) for as long as its download lasts.
inline constexpr std::int64_t kMinDownloadChunkBytes = 64 * 1024;
inline constexpr std::size_t kAcceptFrameBaseBytes = 64 * 1024;
inline constexpr std::size_t kAcceptFrameBytesPerChunk = 256;

// Refuses a validated manifest whose chunks are smaller than the floor (the last excepted) or whose
// answer frame of `acceptBytes` is larger than its chunk count needs. Never worth a retry: the
// same agent sends the same manifest again.
base::Status checkDownloadManifestCost(const Manifest& manifest, std::size_t acceptBytes);

// Opens a download; the session's `manifest` is the agent's, taken as it is. Failures, in the order
// checked: "connect credentials are not scoped to a download", the credential check's and acquire's
// errors, frame errors of the hello and its answer, the agent's refusal text (or "agent rejected
// download"). Once a stream was acquired, every failure gives it up. Cancelling ctx ends a dial
// that waits for the agent's answer, with the context's error.
base::Result<std::unique_ptr<ConnectDownloadSession>> DialConnectDownload(
    const base::Context& ctx, const ConnectCredentials& credentials, connectionPool& pool = connectionPool::process());

class ConnectDownloadSession {
  struct Passkey {};

 public:
  ConnectDownloadSession(Passkey, std::unique_ptr<TransferStream> transferStream, Manifest offered);
  // Closes the session if Close was not called.
  ~ConnectDownloadSession();
  ConnectDownloadSession(const ConnectDownloadSession&) = delete;
  ConnectDownloadSession& operator=(const ConnectDownloadSession&) = delete;

  // The next chunk, verified against its frame's digest and already acknowledged; the bytes stay
  // valid until the next call. Failures: frame errors; "unexpected frame \"k\" while reading chunk
  // N" (N the expected index); a length outside the 64 MiB limit, refused before any byte is read;
  // "read chunk N: <cause>"; "chunk N failed verification" after one refusal with "checksum
  // mismatch" was sent; "agent sent chunk N, expected M (out-of-order downloads are not
  // supported)" after chunk N was acknowledged as accepted; the acknowledgement's write error.
  base::Result<std::span<const std::byte>> ReadChunk(std::int64_t expectedIndex);

  // Reads the agent's completion frame and acknowledges it. Failures: frame errors, "unexpected
  // frame \"k\" while completing download", the acknowledgement's write error.
  base::Status Complete();

  // From now on a read or write that makes no progress for `limit` fails with Kind::DeadlineExceeded
  // and "the agent sent nothing for N seconds": an agent that holds the stream open and sends
  // nothing cannot keep a download going for ever.
  void setIdleLimit(std::chrono::milliseconds limit);

  // Ends the stream's sending side, stops reading and releases the connection. Call it exactly
  // once per successful dial, whatever happened; a further call does nothing, so that a misuse
  // cannot release the connection twice.
  void Close();

  const Manifest manifest;  // as the agent sent it
  const connectionPoolKey& poolKey() const { return stream->poolKey; }

 private:
  friend base::Result<std::unique_ptr<ConnectDownloadSession>> DialConnectDownload(const base::Context&,
                                                                                   const ConnectCredentials&,
                                                                                   connectionPool&);

  // Room for `length` bytes, grown only when a chunk is longer than any before it; aligned, so the
  // disk can take a chunk straight from it.
  std::span<std::byte> chunkBuffer(std::size_t length);

  const std::unique_ptr<TransferStream> stream;
  base::AlignedBuffer buffer;
  Sha256Hasher hasher;
  bool closed = false;
  std::chrono::milliseconds idleLimit{0};
  // The error of a step that failed, said plainly when it was the idle limit that ended it.
  base::Error explainStall(base::Error error) const;
};

}  // namespace transfer
