#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "agent/internal/base/error.h"
#include "agent/internal/httpserver/listener.h"
#include "agent/internal/httpserver/message.h"

namespace httpserver {

// What clients can cost the server, whatever they send or fail to read:
// - at most maxConnections connections, each with one thread, at once; at the cap a new connection
//   takes the place of the longest-open one that is idle (waiting for, or still receiving, a
//   request header), so idle or trickling clients never lock out a new one;
// - per connection, a header buffer of at most maxHeaderBytes (so at most about 512 MiB for all of
//   them with the defaults, each freed within headerTimeout), and body bytes only as far as a
//   handler's own limit asks;
// - time: idleTimeout between requests, headerTimeout for a header once it has begun, and
//   transferTimeout for a body or an answer plus one second for every minTransferRate bytes that
//   move, with no read or write waiting longer than transferTimeout for progress. Past any of
//   these the connection ends; a handler whose body read ran out of time answers first. A
//   handler's own waits (the agent, a dialog) are not timed.
struct ServerOptions {
  // Largest request line plus header fields accepted; larger requests get 431.
  std::size_t maxHeaderBytes = (1u << 20) + 4096;
  // Connections served at once. At the cap a new connection takes the place of an idle keep-alive
  // connection, which is closed; when none is idle the new connection is closed at once.
  std::size_t maxConnections = 512;
  // Unread request body the server reads and discards to keep a connection alive.
  std::size_t maxDrainBytes = 256 * 1024;
  // A keep-alive connection with no request begun for this long is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // For a body or an answer, and the longest wait for progress of any read or write in one.
  std::chrono::milliseconds transferTimeout = std::chrono::seconds(30);
  // Bytes of a body or an answer that earn it one more second.
  std::size_t minTransferRate = 64 * 1024;
  // Asked on the connection's own thread before anything is read from it; false closes the
  // connection without an answer. Empty admits every connection.
  std::function<bool(int fd)> admitConnection;
};

// HTTP/1.1 over plain TCP, one thread per connection, requests on a connection served in turn.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes every connection and waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until shutdown; then fails with "http: Server closed"
  // (Kind::ClosedConnection).
  base::Status serve(Listener listener);

  // Stops accepting, closes idle connections and waits for requests in progress to finish.
  // Fails with "context deadline exceeded" when they are still running at the deadline.
  base::Status shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections open right now.
  std::size_t connectionCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace httpserver
