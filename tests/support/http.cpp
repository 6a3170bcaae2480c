/*
 * Speaks HTTP/1.1 to the application over a loopback socket, using Beast only to parse the
 * answers. A request is built as text and sent whole; reading then alternates between feeding the
 * parser and receiving more bytes until one answer is complete. Bytes beyond that answer stay with
 * the connection, so answers on a kept-alive connection can be read in turn. The one-shot helpers
 * build on each other and open a new connection for every request. A failed exchange gives an
 * empty optional, while a failed connect throws.
 */
#include "tests/support/http.h"

#include "tests/support/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace testsupport {

namespace http = boost::beast::http;

// Field names are compared without regard to case, as HTTP asks. The first match wins, and nullopt
// tells an absent field from an empty one.
std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

struct HttpConnection::Impl {
  int fd = -1;
  std::string pending;  // bytes received but not yet parsed

  // Reads more bytes; false at end of stream, error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    // The time left is worked out anew on each call, so many small reads share one deadline
    // instead of each getting the full limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative time-out would make poll wait without end.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
};

// Throws when nothing accepts on the port; waitForListener relies on that exception.
HttpConnection::HttpConnection(int port) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl_->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(impl_->fd);
    throw std::runtime_error("connect failed: " + std::to_string(errno));
  }
}

HttpConnection::~HttpConnection() { ::close(impl_->fd); }

bool HttpConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; without it SIGPIPE would end the test process.
    const ssize_t n = ::send(impl_->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<HttpAnswer> HttpConnection::read(bool toHead, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may announce a length but has no body; without this the parser would wait
  // for those bytes.
  parser.skip(toHead);
  // Lifts Beast's default limit, which would fail large bodies.
  parser.body_limit(boost::none);
  while (true) {
    boost::beast::error_code ec;
    std::size_t used = 0;
    if (!impl_->pending.empty()) {
      used = parser.put(boost::asio::buffer(impl_->pending), ec);
      // Only what the parser took is removed; the rest belongs to the body or to the next answer.
      impl_->pending.erase(0, used);
    }
    if (parser.is_done()) break;
    // need_more only says that the answer is incomplete; any other error ends the read.
    if (ec && ec != http::error::need_more) return std::nullopt;
    if (used > 0 && !impl_->pending.empty()) continue;  // the parser takes the header and body in turns
    if (!impl_->fill(deadline)) {
      // With neither a length nor chunks, only the end of the stream marks the end of the body. In
      // the other cases a stream that stops here means a truncated answer.
      if (parser.is_header_done() && !parser.content_length() && !parser.chunked()) {
        parser.put_eof(ec);  // body delimited by the end of the connection
        if (!ec) break;
      }
      return std::nullopt;
    }
  }
  const auto& message = parser.get();
  HttpAnswer answer;
  answer.status = static_cast<int>(message.result_int());
  // Repeated fields are all kept, in the order received.
  for (const auto& field : message) answer.headers.emplace_back(field.name_string(), field.value());
  answer.body = message.body();
  answer.keepAlive = message.keep_alive();
  return answer;
}

// Bytes that still arrive are read and dropped until the stream ends. An end of stream or a reset
// counts as closed; silence until the limit does not.
bool HttpConnection::closedByServer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{impl_->fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(impl_->fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

// Tries at least once, even with a limit of zero. The probe connection closes again as soon as it
// has succeeded.
bool waitForListener(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    try {
      HttpConnection probe(port);
      return true;
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string requestText(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // A POST or PUT without a body still states a length of 0, so the server knows that nothing
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  return text;
}

std::optional<HttpAnswer> httpRequest(int port, const std::string& method, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& body) {
  HttpConnection connection(port);
  if (!connection.send(requestText(method, target, headers, body))) return std::nullopt;
  // The connection closes on return, so nothing is reused between calls.
  return connection.read(method == "HEAD");
}

std::optional<HttpAnswer> transferRequest(int port, const std::string& id, const std::string& token,
                                          const std::string& method, const std::string& tail,
                                          const std::string& body) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Origin", kPortalOrigin},
                                                              {"Content-Type", "application/json"}};
  // An empty token leaves the header out altogether, as the session request needs. With id
  // "soak-4" and tail "/status" the target becomes /v1/transfers/soak-4/status.
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return httpRequest(port, method, "/v1/transfers/" + id + tail, headers, body);
}

}  // namespace testsupport
