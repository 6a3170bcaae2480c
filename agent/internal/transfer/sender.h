#pragma once

// The upload stream: one file carried to its storage agent on one QUIC stream. A hello with the
// manifest, the agent's answer naming the chunks it still needs, chunk frames each followed by the
// chunk's bytes, and a completion frame; the agent acknowledges every frame, in the order written.
//
// Many threads may send chunks of one upload at once. At most kUploadWindowChunks chunks are
// unacknowledged at any time, and each sender gets the verdict on its own chunk. Acknowledgements
// are matched to frames purely by order: one reader thread per session takes the oldest pending
// frame for each acknowledgement that arrives.
//
// Locks: writeMu (one frame and its bytes as one uninterrupted write) before mu (queue, err and the
// window). The reader and failWith take mu only, and failWith is never called with writeMu held.
// No lock is held while waiting for a slot or a verdict.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/mailbox.h"
#include "agent/internal/transfer/connect_session.h"
#include "agent/internal/transfer/manifest.h"
#include "agent/internal/transfer/transfer_stream.h"

namespace transfer {

// Chunk frames that may be written and not yet acknowledged.
inline constexpr std::int64_t kUploadWindowChunks = 48;

class ConnectUploadSession;

struct DialedUpload {
  std::shared_ptr<ConnectUploadSession> session;
  std::vector<std::int64_t> missingIndexes;  // the agent's answer as received
};

// Opens an upload of `manifest` (its path replaced by the credential's) and starts the session's
// acknowledgement reader. Failures, in the order checked: "connect credentials are not scoped to
// an upload", "validate upload manifest: <cause>", the credential check's and acquire's errors,
// frame errors of the hello and its answer, the agent's refusal text (or "agent rejected upload"),
// "agent returned too many missing chunk indexes". Once a stream was acquired, every failure gives
// it up: its sending side is ended and its hold on the connection released. Cancelling ctx ends a
// dial that waits for the agent's answer, with the context's error.
base::Result<DialedUpload> DialConnectUpload(const base::Context& ctx, const ConnectCredentials& credentials,
                                             Manifest manifest, connectionPool& pool = connectionPool::process());

class ConnectUploadSession : public std::enable_shared_from_this<ConnectUploadSession> {
  struct Passkey {};

 public:
  ConnectUploadSession(Passkey, std::unique_ptr<TransferStream> transferStream, Manifest validated);
  // Closes the session if Close was not called, and waits for the reader thread.
  ~ConnectUploadSession();
  ConnectUploadSession(const ConnectUploadSession&) = delete;
  ConnectUploadSession& operator=(const ConnectUploadSession&) = delete;

  // Sends chunk `index` and returns once the agent acknowledged it: no error when accepted, else
  // "agent rejected chunk N: <reason>". Checked first, harming nothing: "chunk index is outside
  // the manifest", "chunk length does not match the manifest", "chunk data does not match the
  // manifest checksum". A write failure is returned as it is and fails the session with "write
  // chunk N: <cause>"; after a failure every call returns the recorded error. Any thread, at once.
  // The bytes go from `bytes` to the stream without an intermediate copy; with a keeper (which owns
  // them and keeps them unchanged) they are not copied at all: the stream holds the keeper until
  // the agent's transport has acknowledged them.
  base::Status SendChunk(std::int64_t index, std::span<const std::byte> bytes,
                         std::shared_ptr<const void> keeper = nullptr);

  // Sends the completion frame and returns once the agent acknowledged it. It takes no slot of the
  // window; its verdict comes after those of every chunk written before it.
  base::Status Complete();

  // Fails the session with "upload session closed" (waking every waiting sender), ends the
  // stream's sending side, waits for the reader thread and releases the connection. Call it exactly
  // once per successful dial, failed or not; a further call does nothing, so that a misuse cannot
  // release the connection twice.
  void Close();
  // Close without the wait, safe under the caller's locks: the session fails and its stream ends
  // at once, waking every waiting sender; the reader thread is waited for and the connection released
  // on a worker thread. Either Close counts as the one call.
  void CloseInBackground();

  // A view of the guarded state, for diagnostics and tests.
  struct Usage {
    std::int64_t freeSlots = 0;
    std::size_t pending = 0;          // frames written and not yet acknowledged
    std::int64_t waitingForSlot = 0;  // senders waiting for the window
    bool failed = false;
  };
  Usage usage() const;

  const Manifest manifest;  // validated, with the credential's path
  const connectionPoolKey& poolKey() const { return stream->poolKey; }

 private:
  friend base::Result<DialedUpload> DialConnectUpload(const base::Context&, const ConnectCredentials&, Manifest,
                                                      connectionPool&);

  struct pendingUploadAck {
    base::Mailbox<base::Status> result;
    bool usesSlot = false;
  };

  // Starts readAcks on a worker thread.
  base::Status start();
  void readAcks();
  void failWith(base::Error error);
  void failWithLocked(base::Error error);
  // The two halves of Close: failing and ending the stream never waits; joining the reader does.
  void abort();
  void joinAndRelease();
  base::Error closedErr() const;

  // Waits for a free slot of the window; the recorded error once the session failed.
  base::Status takeSlot();
  void giveSlotLocked();
  // Queues the entry and writes the frame and its bytes as one piece. The recorded error when the
  // session has already failed (giving the entry's slot back), or the write error, which fails the
  // session.
  base::Status post(const chunkFrame& frame, std::span<const std::byte> data, const std::shared_ptr<const void>& keeper,
                    const pendingUploadAck& entry);
  // The entry's verdict, or closedErr once the session failed.
  base::Status awaitVerdict(const base::Mailbox<base::Status>& result) const;

  const std::unique_ptr<TransferStream> stream;

  std::mutex writeMu;
  mutable std::mutex mu;
  std::deque<pendingUploadAck> queue;      // oldest first; the order of the frames on the wire
  std::optional<base::Error> err;          // set once, never changed
  base::Signal done;                       // raised with err
  std::int64_t sem = kUploadWindowChunks;  // free slots of the window
  std::int64_t waitingForSlot = 0;
  std::condition_variable slotFreed;  // a slot came back, or done was raised

  std::atomic<bool> closed{false};
  bool readerStarted = false;
  base::Signal readerEnded;  // closed once readAcks has returned
};

}  // namespace transfer
