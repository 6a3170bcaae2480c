/*
 * Opens a stream on a pooled connection, exchanges the hello for the agent's answer, and gives
 * both stream and connection hold back. The destructor does the giving back too, so an early
 * return in the owner leaks no hold.
 */
#include "agent/internal/transfer/transfer_stream.h"

namespace transfer {

base::Result<std::unique_ptr<TransferStream>> TransferStream::open(const base::Context& ctx,
                                                                   const ConnectCredentials& credentials,
                                                                   connectionPool& pool) {
  auto acquired = pool.acquire(ctx, credentials);
  if (!acquired) return base::fail(std::move(acquired.error()));
  return std::make_unique<TransferStream>(std::move(*acquired), connectionPoolKey::of(credentials));
}

// io_ is built from the member, not from the moved-out parameter; this relies on stream being
// declared before io_.
TransferStream::TransferStream(AcquiredStream acquired, connectionPoolKey key)
    : poolKey(std::move(key)),
      connection(std::move(acquired.connection)),
      stream(std::move(acquired.stream)),
      io_(stream) {}

TransferStream::~TransferStream() { giveUp(); }

base::Result<transferAccept> TransferStream::greet(const base::Context& ctx, const transferHello& hello,
                                                   std::size_t* acceptBytes) {
  // The callback holds its own reference to the stream, and closing it wakes a blocked read or
  // write.
  base::Subscription onCancel = ctx.done().subscribe([stream = stream] { stream->close(); });
  transferAccept accept;
  base::Status exchanged = writeFrame(io_, hello);
  if (exchanged) {
    auto body = detail::readFrameBody(io_);
    if (!body) {
      exchanged = base::fail(std::move(body.error()));
    } else {
      // Set before decoding, so the length is known even when the answer does not decode.
      if (acceptBytes != nullptr) *acceptBytes = body->size();
      exchanged = detail::decodeFrameBody(*body, accept);
    }
  }
  onCancel.reset();
  // Once cancelled the stream may already be abandoned, whatever the exchange gave.
  if (auto why = ctx.err()) return base::fail(std::move(*why));
  if (!exchanged) return base::fail(std::move(exchanged.error()));
  return accept;
}

void TransferStream::finish() {
  (void)stream->closeWrite();
  // After closeWrite the transport still delivers what was written and the end of the stream;
  // only the reading direction is abandoned.
  stream->close();
}

void TransferStream::release() {
  // The atomic exchange lets exactly one of several concurrent callers through.
  if (!released_.exchange(true)) connection->release();
}

}  // namespace transfer
