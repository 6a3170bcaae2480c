#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = true;

  // The first value of the field (name without regard to case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

// One client connection to 127.0.0.1, speaking raw bytes so tests can also send malformed ones.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // False when the bytes could not all be sent.
  bool send(const std::string& bytes);
  // Reads one answer; nothing when the connection ended or the limit passed first.
  std::optional<HttpAnswer> read(bool toHead = false, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server closed the connection (reads end of stream within the limit).
  bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A request with the given headers on a connection of its own; a body gets its Content-Length.
std::optional<HttpAnswer> httpRequest(int port, const std::string& method, const std::string& target,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                                      const std::string& body = "");

// A request to one transfer's route ("/v1/transfers/<id><tail>") as a trusted page sends it: the
// portal's Origin, a JSON content type and, when the token is not empty, the bearer token.
std::optional<HttpAnswer> transferRequest(int port, const std::string& id, const std::string& token,
                                          const std::string& method, const std::string& tail,
                                          const std::string& body = "");

// Waits until something accepts connections on the port; false when the limit passes first.
bool waitForListener(int port, std::chrono::milliseconds limit);

// Builds the bytes of a request.
std::string requestText(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "");

}  // namespace testsupport
