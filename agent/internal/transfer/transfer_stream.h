#pragma once

// One data-plane stream as the upload and download sessions hold it: the stream, the adapter the
// frame codec writes through, and the stream's hold on the pooled connection it was opened on.

#include <atomic>
#include <memory>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/transfer/connect_session.h"
#include "agent/internal/transfer/quic_protocol.h"
#include "agent/internal/transfer/stream_io.h"

namespace transfer {

class TransferStream {
 public:
  // A new stream to the credential's agent; acquire's errors come back as they are.
  static base::Result<std::unique_ptr<TransferStream>> open(const base::Context& ctx,
                                                            const ConnectCredentials& credentials,
                                                            connectionPool& pool);

  TransferStream(AcquiredStream acquired, connectionPoolKey poolKey);
  // Gives the stream up if nobody did.
  ~TransferStream();
  TransferStream(const TransferStream&) = delete;
  TransferStream& operator=(const TransferStream&) = delete;

  // Writes the hello and reads the agent's answer; frame errors come back as they are. Cancelling
  // ctx abandons the stream, so that an agent that never answers cannot hold the caller; the
  // context's error is returned then.
  // `acceptBytes`, when given, receives the length of the agent's answer frame.
  base::Result<transferAccept> greet(const base::Context& ctx, const transferHello& hello,
                                     std::size_t* acceptBytes = nullptr);

  QuicStreamIO& io() { return io_; }

  // Ends the sending side (the agent reads the end of the stream after what was written) and stops
  // reading, which wakes a reader blocked on the stream. Any thread, any number of times.
  void finish();
  // Gives the stream's hold on its connection back. Only the first call does anything: a second
  // release would take a hold that belongs to another stream on the same connection.
  void release();
  // finish, then release.
  void giveUp() {
    finish();
    release();
  }

  const connectionPoolKey poolKey;
  const std::shared_ptr<pooledConnection> connection;
  const std::shared_ptr<quic::Stream> stream;

 private:
  QuicStreamIO io_;
  std::atomic<bool> released_{false};
};

}  // namespace transfer
