#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "agent/internal/base/error.h"
#include "agent/internal/httpserver/listener.h"
#include "agent/internal/httpserver/message.h"

namespace httpserver {

struct ServerOptions {
  // Largest request line plus header fields accepted; larger requests get 431.
  std::size_t maxHeaderBytes = (1u << 20) + 4096;
  // Connections served at once. At the cap a new connection takes the place of an idle keep-alive
  // connection, which is closed; when none is idle the new connection is closed at once.
  std::size_t maxConnections = 512;
  // Unread request body the server reads and discards to keep a connection alive.
  std::size_t maxDrainBytes = 256 * 1024;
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
