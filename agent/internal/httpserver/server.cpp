#include "agent/internal/httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "agent/internal/base/owned_fd.h"
#include "agent/internal/httpserver/timed_socket.h"

namespace httpserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Parser = http::request_parser<http::string_body>;

struct Server::State {
  struct Connection {
    int fd = -1;
    bool idle = true;
  };

  Handler handler;
  ServerOptions options;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::list<Connection> connections;
  bool closing = false;
  // Requests in progress see this end when the server stops waiting for them.
  base::Context serving = base::withCancel(base::Context::background());
  // Wakes serve() out of its wait for a connection when the server closes.
  base::OwnedFd wakeRead;
  base::OwnedFd wakeWrite;

  void serveConnection(std::list<Connection>::iterator self);
  void serveRequests(TimedSocket& socket, beast::flat_buffer& buffer, std::list<Connection>::iterator self,
                     bool& linger);
  // Marks the connection idle (waiting for a request) or busy; false when the server is closing
  // and an idle connection should end.
  bool markIdle(std::list<Connection>::iterator self, bool idle);
  // Removes the connection from the list; its descriptor must still be open.
  void forget(std::list<Connection>::iterator self);
};

namespace {

// Reads the body of the request on a connection through its parser, under a per-call limit.
class ParserBody final : public BodySource {
 public:
  ParserBody(TimedSocket& socket, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& options)
      : socket_(socket), buffer_(buffer), parser_(parser), options_(options) {}

  base::Result<std::string> readAll(std::size_t limit) override {
    std::string body;
    if (auto read = readInto(body, limit); !read) return base::fail(std::move(read.error()));
    return body;
  }

  base::Status readInto(std::string& out, std::size_t limit) override {
    if (parser_.is_done()) {
      out = std::move(parser_.get().body());
      return {};
    }
    const auto length = parser_.content_length();
    if (length && *length > limit) return tooLarge();
    socket_.startPhase(options_.transferTimeout, options_.transferTimeout, options_.minTransferRate);
    sendContinueIfExpected();
    if (length && !parser_.chunked()) return readDirectly(out, static_cast<std::size_t>(*length));
    parser_.body_limit(limit);
    beast::error_code ec;
    http::read(socket_, buffer_, parser_, ec);
    if (ec == http::error::body_limit) return tooLarge();
    if (ec) {
      broken_ = true;
      return base::fail(base::wrap("read request body", base::Error(ec.message())));
    }
    out = std::move(parser_.get().body());
    return {};
  }

  // True when the connection can no longer carry another request.
  bool broken() const { return broken_; }
  // True when the body was read past the parser, which then does not know it is done.
  bool consumed() const { return consumed_; }
  // True when the client waits for "100 Continue" before it sends the body, and has not had it.
  bool awaitingContinue() const {
    const auto& request = parser_.get();
    return !continued_ && request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
  }

 private:
  // A body of known length goes straight from the socket into its string: what the parser had
  // already buffered first, then large reads, with no zero-filling and no copy through the
  // parser's buffer (multi-megabyte chunk bodies are the common case). A string with room
  // enough is filled in place.
  base::Status readDirectly(std::string& body, std::size_t length) {
    consumed_ = true;
    beast::error_code ec;
    // The length comes from here, not from the callback's size argument, which GCC 12's library
    // passes as the capacity.
    body.resize_and_overwrite(length, [&](char* data, std::size_t) {
      const std::size_t buffered = boost::asio::buffer_copy(boost::asio::buffer(data, length), buffer_.data());
      buffer_.consume(buffered);
      return buffered + boost::asio::read(socket_, boost::asio::buffer(data + buffered, length - buffered), ec);
    });
    if (ec) {
      broken_ = true;
      return base::fail(base::wrap("read request body", base::Error(ec.message())));
    }
    return {};
  }

  std::unexpected<base::Error> tooLarge() {
    broken_ = true;
    return base::fail(base::Error("http: request body too large").withKind(base::Kind::BodyTooLarge));
  }

  void sendContinueIfExpected() {
    if (!awaitingContinue()) return;
    continued_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(kContinue.data(), kContinue.size()), ec);
  }

  TimedSocket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerOptions& options_;
  bool broken_ = false;
  bool consumed_ = false;
  bool continued_ = false;
};

bool bodyless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

void writeResponse(TimedSocket& socket, const Response& answer, unsigned version, bool headRequest,
                   bool keepAlive, beast::error_code& ec) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(answer.status()));
  for (const auto& [name, value] : answer.header().fields()) out.insert(name, value);
  if (!bodyless(answer.status())) {
    out.content_length(answer.body().size());
    if (!headRequest) out.body() = answer.body();
  }
  out.keep_alive(keepAlive);
  http::write(socket, out, ec);
}

// Answers a request the server could not parse, the way the client can still read.
void writeParseFailure(TimedSocket& socket, const beast::error_code& parseError) {
  const bool headerTooLarge = parseError == http::error::header_limit;
  const std::string_view text = headerTooLarge
                                    ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                                      "charset=utf-8\r\nConnection: close\r\nContent-Length: 35\r\n\r\n431 "
                                      "Request Header Fields Too Large"
                                    : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                      "charset=utf-8\r\nConnection: close\r\nContent-Length: 15\r\n\r\n400 Bad "
                                      "Request";
  beast::error_code ignored;
  boost::asio::write(socket, boost::asio::buffer(text.data(), text.size()), ignored);
}

// Ends a connection without destroying an answer the client may not have read yet: stop sending,
// read and drop what the client still sends for a short while, then close.
void lingeringClose(TimedSocket& socket) {
  ::shutdown(socket.fd(), SHUT_WR);
  constexpr auto kLinger = std::chrono::seconds(2);
  socket.startPhase(kLinger, std::chrono::milliseconds(500));
  char scratch[16384];
  std::size_t total = 0;
  while (total < 1024 * 1024) {
    beast::error_code ec;
    total += socket.read_some(boost::asio::buffer(scratch), ec);
    if (ec) break;
  }
}

bool quietEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe ||
         ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor ||
         ec == boost::asio::error::timed_out;
}

}  // namespace

bool Server::State::markIdle(std::list<Connection>::iterator self, bool idle) {
  std::lock_guard lock(mu);
  self->idle = idle;
  if (!idle) changed.notify_all();
  return !(idle && closing);
}

void Server::State::forget(std::list<Connection>::iterator self) {
  std::lock_guard lock(mu);
  connections.erase(self);
  changed.notify_all();
}

void Server::State::serveConnection(std::list<Connection>::iterator self) {
  const int fd = self->fd;
  if (options.admitConnection && !options.admitConnection(fd)) {
    forget(self);
    ::close(fd);
    return;
  }
  TimedSocket socket(fd);
  beast::flat_buffer buffer;
  bool linger = false;
  try {
    serveRequests(socket, buffer, self, linger);
  } catch (const std::exception&) {
    linger = true;  // whatever went wrong costs this connection only
  }
  if (linger) lingeringClose(socket);
  // Leave the list before the descriptor is closed, so that no one shuts down a reused number.
  forget(self);
  ::close(fd);
}

void Server::State::serveRequests(TimedSocket& socket, beast::flat_buffer& buffer,
                                  std::list<Connection>::iterator self, bool& linger) {
  constexpr std::size_t kKeptBufferBytes = 64 * 1024;
  beast::error_code ec;
  while (true) {
    if (!markIdle(self, true)) break;
    // A large header's buffer is not kept for the rest of a keep-alive connection.
    if (buffer.size() == 0 && buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
    // Between requests the connection may rest for the idle time; once a request begins, its
    // header must be complete within the header time.
    if (buffer.size() == 0) {
      socket.startPhase(options.idleTimeout, options.idleTimeout);
      if (!socket.waitReadable()) break;
    }
    socket.startPhase(options.headerTimeout, options.headerTimeout);
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    parser.body_limit(boost::none);
    try {
      http::read_header(socket, buffer, parser, ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;  // Beast keeps each field under 64 KiB and throws past that
    }
    markIdle(self, false);
    socket.startPhase(options.transferTimeout, options.transferTimeout, options.minTransferRate);
    // A body coded otherwise than chunked last has no end the server can tell, so what follows it
    // would pass for a request of its own: refused, and the connection ends.
    if (!ec && parser.get().find(http::field::transfer_encoding) != parser.get().end() && !parser.chunked()) {
      ec = http::error::bad_transfer_encoding;
    }
    if (ec) {
      if (!quietEnd(ec)) {
        writeParseFailure(socket, ec);
        linger = true;
      }
      break;
    }

    const auto& head = parser.get();
    Headers headers;
    for (const auto& field : head) headers.add(field.name_string(), field.value());
    ParserBody body(socket, buffer, parser, options);
    Request request(std::string(head.method_string()), std::string(head.target()), std::move(headers), &body,
                    serving);
    Response response;
    // The handler's own waits (the agent, a dialog) are not the client's doing; only its body reads
    // are limited, by the body's phase.
    socket.unlimited();
    try {
      handler(request, response);
    } catch (const std::exception&) {
      response = Response();
      writePlainError(response, 500, "Internal Server Error");
      linger = true;
    }

    // A body the handler left unread is read and dropped after the answer when it is small and
    // of known length; otherwise the connection ends after the answer.
    const bool bodyLeft = !parser.is_done() && !body.consumed() && !body.broken();
    const auto remaining = parser.content_length_remaining();
    // A client still waiting for "100 Continue" may never send the body, or send its next request in
    // its place: the connection ends after the answer rather than guess which.
    const bool drainable =
        bodyLeft && remaining && *remaining <= options.maxDrainBytes && !body.awaitingContinue();
    bool keepAlive = parser.keep_alive() && !body.broken() && !linger && (!bodyLeft || drainable);
    {
      std::lock_guard lock(mu);
      if (closing) keepAlive = false;
    }
    socket.startPhase(options.transferTimeout, options.transferTimeout, options.minTransferRate);
    writeResponse(socket, response, head.version(), head.method() == http::verb::head, keepAlive, ec);
    if (ec) break;
    if (!keepAlive) {
      linger = linger || (!parser.is_done() && !body.consumed());
      break;
    }
    if (bodyLeft && !body.readAll(options.maxDrainBytes)) break;
  }
}

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0) {
    state_->wakeRead = base::OwnedFd(pipeEnds[0]);
    state_->wakeWrite = base::OwnedFd(pipeEnds[1]);
  }
}

Server::~Server() {
  state_->serving.cancel();
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  if (state_->wakeWrite.valid()) (void)!::write(state_->wakeWrite.get(), "x", 1);
  for (auto& connection : state_->connections) ::shutdown(connection.fd, SHUT_RDWR);
  state_->changed.wait(lock, [&] { return state_->connections.empty(); });
  lock.unlock();
  state_->wakeRead.reset();
  state_->wakeWrite.reset();
}

base::Status Server::serve(Listener listener) {
  const auto closed = [] {
    return base::fail(base::Error("http: Server closed").withKind(base::Kind::ClosedConnection));
  };
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closing) return closed();
    }
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {state_->wakeRead.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::failWrap("poll listener", base::Error::fromErrno(errno));
    }
    if (fds[1].revents != 0) continue;  // woken by shutdown
    base::OwnedFd accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait and try again rather than give up serving.
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return base::failWrap("accept", base::Error::fromErrno(err));
    }
    backoff = std::chrono::milliseconds(5);
    const int on = 1;
    ::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::unique_lock lock(state_->mu);
    if (state_->closing) return closed();
    if (state_->connections.size() >= state_->options.maxConnections) {
      auto idle = std::find_if(state_->connections.begin(), state_->connections.end(),
                               [](const State::Connection& c) { return c.idle; });
      if (idle == state_->connections.end()) continue;
      ::shutdown(idle->fd, SHUT_RDWR);
      idle->idle = false;  // on its way out; never chosen twice
      // Keep the cap strict: the new connection gets its thread once the evicted one has ended.
      state_->changed.wait_for(lock, std::chrono::seconds(1), [&] {
        return state_->connections.size() < state_->options.maxConnections || state_->closing;
      });
      if (state_->connections.size() >= state_->options.maxConnections || state_->closing) continue;
    }
    // From here the connection's record owns the descriptor: its thread closes it after leaving
    // the list.
    const int fd = accepted.release();
    state_->connections.push_back({fd, true});
    auto self = std::prev(state_->connections.end());
    lock.unlock();
    try {
      std::thread([state = state_, self] { state->serveConnection(self); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had right now: this client is turned away, the server goes on.
      state_->forget(self);
      ::close(fd);
    }
  }
}

base::Status Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  if (state_->wakeWrite.valid()) (void)!::write(state_->wakeWrite.get(), "x", 1);
  const auto closeIdle = [&] {
    for (auto& connection : state_->connections) {
      if (connection.idle) ::shutdown(connection.fd, SHUT_RDWR);
    }
  };
  closeIdle();
  // A busy connection turns idle after its answer; close it then, until none is left.
  while (!state_->connections.empty()) {
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (!state_->connections.empty()) {
        lock.unlock();
        state_->serving.cancel();
        return base::fail(base::deadlineExceededError());
      }
      break;
    }
    closeIdle();
  }
  return {};
}

std::size_t Server::connectionCount() const {
  std::lock_guard lock(state_->mu);
  return state_->connections.size();
}

}  // namespace httpserver
