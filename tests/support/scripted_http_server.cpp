/*
 * Answers HTTP requests on loopback with whatever bytes a test's script writes. The constructor
 * listens before it starts the thread, so clients can connect as soon as it returns. serve() takes
 * one connection at a time, reads the request head and passes both to the script, until the
 * destructor ends the loop through a pipe.
 */
#include "tests/support/scripted_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace testsupport {

bool ScriptedConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns sending to a closed connection into an error return, where SIGPIPE would
    // by default end the test process. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ScriptedConnection::waitForClientClose(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> buffer;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Bytes the client still sends are read and dropped, since the end of stream comes only after
    // them. A reset connection counts as closed too.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) {
  listener_ = base::OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int ends[2];
  if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted HTTP server: cannot listen: " + std::to_string(errno));
  }
  stopRead_ = base::OwnedFd(ends[0]);
  stopWrite_ = base::OwnedFd(ends[1]);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stopWrite_.reset();  // the read end now reports end of file
  // A script that is still running has to return first, as serve() looks at the pipe only between
  // connections.
  thread_.join();
}

std::string ScriptedHttpServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void ScriptedHttpServer::serve() {
  while (true) {
    std::array<pollfd, 2> waits{{{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accept, so a stop wins over a waiting client. Any event counts, because a
    // closed write end can show as POLLHUP without POLLIN.
    if (waits[1].revents != 0) return;
    base::OwnedFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;

    std::string head;
    std::array<char, 4096> buffer;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") == std::string::npos) continue;
    // For "GET / HTTP/1.1\r\n\r\nabc" the blank line is found at 14, so the head is 18 bytes and
    // "abc" is dropped.
    ScriptedConnection scripted(connection.get(), head.substr(0, head.find("\r\n\r\n") + 4));
    script_(scripted);
    ::shutdown(connection.get(), SHUT_RDWR);
  }
}

}  // namespace testsupport
