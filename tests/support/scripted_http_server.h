#pragma once

// An HTTP server on 127.0.0.1 whose answers a test writes byte by byte, so that it can also send
// what no well-behaved server would: a body cut short, a body longer than it said, a stall.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/internal/base/owned_fd.h"

namespace testsupport {

// One accepted connection, after the head of its request was read.
class ScriptedConnection {
 public:
  ScriptedConnection(int fd, std::string requestHead) : fd_(fd), requestHead_(std::move(requestHead)) {}

  // The request line and headers, as received.
  const std::string& requestHead() const { return requestHead_; }
  // False when the bytes could not all be sent (the client went away).
  bool write(std::string_view bytes);
  // True when the client closed the connection within the limit.
  bool waitForClientClose(std::chrono::milliseconds limit);

 private:
  int fd_;
  std::string requestHead_;
};

class ScriptedHttpServer {
 public:
  // Runs for each request, one connection at a time; the connection closes when it returns.
  using Script = std::function<void(ScriptedConnection&)>;

  explicit ScriptedHttpServer(Script script);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><target>"
  std::string url(std::string_view target) const;

 private:
  void serve();

  Script script_;
  base::OwnedFd listener_;
  base::OwnedFd stopRead_;  // readable once the server is to stop
  base::OwnedFd stopWrite_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
