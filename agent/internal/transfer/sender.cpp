#include "agent/internal/transfer/sender.h"

#include <fmt/format.h>

#include <system_error>

#include "agent/internal/base/worker_threads.h"

namespace transfer {

namespace {

constexpr std::string_view kUploadOperation = "upload";

std::size_t chunkCount(const Manifest& manifest) { return manifest.chunks ? manifest.chunks->size() : 0; }

base::Status verdictOf(const chunkAck& ack) {
  if (ack.accepted) return {};
  return base::fail(fmt::format("agent rejected chunk {}: {}", ack.index,
                                ack.error.empty() ? "agent did not acknowledge chunk" : ack.error));
}

}  // namespace

base::Result<DialedUpload> DialConnectUpload(const base::Context& ctx, const ConnectCredentials& credentials,
                                             Manifest manifest, connectionPool& pool) {
  // Refusals made here, before any byte leaves, come out the same on every try: all are final.
  if (credentials.Operation != kUploadOperation) {
    return base::fail(base::Error("connect credentials are not scoped to an upload").withKind(base::Kind::Permanent));
  }
  manifest.path = credentials.Path;
  if (auto valid = validateManifest(credentials.ChunkSizeBytes, manifest); !valid) {
    return base::fail(base::wrap("validate upload manifest", std::move(valid.error())).withKind(base::Kind::Permanent));
  }
  if (auto valid = credentials.validate(); !valid) {
    return base::fail(std::move(valid.error()).withKind(base::Kind::Permanent));
  }

  auto opened = TransferStream::open(ctx, credentials, pool);
  if (!opened) return base::fail(std::move(opened.error()));
  // From here on, dropping the stream gives it up.
  std::unique_ptr<TransferStream> stream = std::move(*opened);

  // The manifest travels in the hello and comes back out: a large one is never copied.
  transferHello hello{.version = 1,
                      .transferId = credentials.TransferID,
                      .sourceAgentId = credentials.effectiveSourceAgentID(),
                      .token = credentials.Token,
                      .manifest = std::move(manifest),
                      .operation = std::string(kUploadOperation)};
  auto accept = stream->greet(ctx, hello);
  manifest = std::move(hello.manifest);
  if (!accept) return base::fail(std::move(accept.error()));
  if (!accept->accepted) return base::fail(accept->error.empty() ? "agent rejected upload" : accept->error);
  if (accept->missingIndexes.size() > chunkCount(manifest)) {
    return base::fail("agent returned too many missing chunk indexes");
  }

  auto session =
      std::make_shared<ConnectUploadSession>(ConnectUploadSession::Passkey{}, std::move(stream), std::move(manifest));
  if (auto started = session->start(); !started) return base::fail(std::move(started.error()));
  return DialedUpload{std::move(session), std::move(accept->missingIndexes)};
}

ConnectUploadSession::ConnectUploadSession(Passkey, std::unique_ptr<TransferStream> transferStream, Manifest validated)
    : manifest(std::move(validated)), stream(std::move(transferStream)) {}

// A session closed in the background is destroyed only after its winding-down task has run: the
// task holds a reference, and the queue runs every task it was given.
ConnectUploadSession::~ConnectUploadSession() { Close(); }

base::Status ConnectUploadSession::start() {
  try {
    // The task closes its own copy of the signal: the session may be gone the moment it closes.
    base::WorkerThreads::shared().run([this, ended = readerEnded]() mutable {
      readAcks();
      ended.close();
    });
    readerStarted = true;
  } catch (const std::system_error& error) {
    return base::fail(fmt::format("start the acknowledgement reader: {}", error.what()));
  }
  return {};
}

base::Status ConnectUploadSession::SendChunk(std::int64_t index, std::span<const std::byte> bytes,
                                             std::shared_ptr<const void> keeper) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= chunkCount(manifest)) {
    return base::fail("chunk index is outside the manifest");
  }
  const Chunk& chunk = (*manifest.chunks)[static_cast<std::size_t>(index)];
  if (static_cast<std::uint64_t>(chunk.length) != bytes.size()) {
    return base::fail("chunk length does not match the manifest");
  }
  // Hashed here, before a slot is taken, so that many senders hash in parallel.
  if (!VerifyChunk(bytes, chunk.sha256)) return base::fail("chunk data does not match the manifest checksum");

  if (auto slot = takeSlot(); !slot) return slot;
  const pendingUploadAck entry{.usesSlot = true};
  const chunkFrame frame{
      .kind = std::string(kChunkFrameKind), .index = index, .length = chunk.length, .sha256 = chunk.sha256.hex()};
  if (auto posted = post(frame, bytes, keeper, entry); !posted) return posted;
  return awaitVerdict(entry.result);
}

base::Status ConnectUploadSession::Complete() {
  const pendingUploadAck entry{.usesSlot = false};
  if (auto posted = post(chunkFrame{.kind = std::string(kCompleteFrameKind)}, {}, nullptr, entry); !posted) {
    return posted;
  }
  return awaitVerdict(entry.result);
}

void ConnectUploadSession::Close() {
  if (closed.exchange(true)) return;
  abort();
  joinAndRelease();
}

void ConnectUploadSession::CloseInBackground() {
  if (closed.exchange(true)) return;
  abort();
  // Wound down on a worker thread; the task's reference keeps the session alive.
  base::WorkerThreads::shared().run([self = shared_from_this()] { self->joinAndRelease(); });
}

void ConnectUploadSession::abort() {
  failWith(base::Error("upload session closed"));
  stream->finish();  // also wakes the reader if it waits for an acknowledgement
}

void ConnectUploadSession::joinAndRelease() {
  if (readerStarted) readerEnded.wait();
  stream->release();
}

ConnectUploadSession::Usage ConnectUploadSession::usage() const {
  std::lock_guard lock(mu);
  return Usage{.freeSlots = sem, .pending = queue.size(), .waitingForSlot = waitingForSlot, .failed = err.has_value()};
}

base::Status ConnectUploadSession::post(const chunkFrame& frame, std::span<const std::byte> data,
                                        const std::shared_ptr<const void>& keeper, const pendingUploadAck& entry) {
  base::Status written;
  {
    std::lock_guard writing(writeMu);
    {
      std::lock_guard lock(mu);
      if (err) {
        if (entry.usesSlot) giveSlotLocked();
        return base::fail(*err);
      }
      queue.push_back(entry);
    }
    written = writeFrameWithData(stream->io(), frame, data, keeper);
  }
  if (!written) {
    failWith(frame.kind == kChunkFrameKind ? base::wrap(fmt::format("write chunk {}", frame.index), written.error())
                                           : written.error());
  }
  return written;
}

base::Status ConnectUploadSession::awaitVerdict(const base::Mailbox<base::Status>& result) const {
  if (auto verdict = result.takeUntil(done)) return std::move(*verdict);
  return base::fail(closedErr());
}

base::Status ConnectUploadSession::takeSlot() {
  std::unique_lock lock(mu);
  ++waitingForSlot;
  slotFreed.wait(lock, [&] { return sem > 0 || err.has_value(); });
  --waitingForSlot;
  if (err) return base::fail(*err);
  --sem;
  return {};
}

void ConnectUploadSession::giveSlotLocked() {
  ++sem;
  slotFreed.notify_one();
}

void ConnectUploadSession::readAcks() {
  while (true) {
    chunkAck ack;
    if (auto read = readFrame(stream->io(), ack); !read) {
      failWith(std::move(read.error()));
      return;
    }
    std::lock_guard lock(mu);
    if (queue.empty()) {
      // Also the way out once the session failed: failing emptied the queue.
      failWithLocked(base::Error("agent sent an unexpected acknowledgement"));
      return;
    }
    const pendingUploadAck entry = std::move(queue.front());
    queue.pop_front();
    if (entry.usesSlot) giveSlotLocked();
    entry.result.post(verdictOf(ack));
  }
}

void ConnectUploadSession::failWith(base::Error error) {
  std::lock_guard lock(mu);
  failWithLocked(std::move(error));
}

void ConnectUploadSession::failWithLocked(base::Error error) {
  if (err) return;
  err = std::move(error);
  for (const pendingUploadAck& entry : queue) entry.result.post(base::fail(*err));
  queue.clear();
  // Slots held by those entries stay taken: waiting senders leave through done instead.
  done.close();
  slotFreed.notify_all();
}

base::Error ConnectUploadSession::closedErr() const {
  std::lock_guard lock(mu);
  return err.value_or(base::Error("upload session closed"));
}

}  // namespace transfer
