#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace httpserver {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of the field, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads the body of the request being served; supplied by the server.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, refusing (with Kind::BodyTooLarge) as soon as it passes limit bytes.
  virtual base::Result<std::string> readAll(std::size_t limit) = 0;
  // The same into `out`, whose memory a source may reuse; out's contents are replaced.
  virtual base::Status readInto(std::string& out, std::size_t limit);
};

class Request {
 public:
  Request(std::string method, std::string target, Headers headers, BodySource* body,
          base::Context context = base::Context::background());

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The target's path without the query, percent-decoding left to the router.
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }
  const Headers& headers() const { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }

  // The value of a {name} segment of the route that matched.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Ends when the server gives up on requests in progress (shutdown past its deadline).
  const base::Context& context() const { return context_; }

  // The body, read at most once; limit is enforced while reading ("http: request body too large").
  base::Result<std::string> readBody(std::size_t limit);
  // The same into `out`, reusing its memory where the server can: for bodies of megabytes that
  // come one after another, so that each does not fault in fresh pages.
  base::Status readBodyInto(std::string& out, std::size_t limit);

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  Headers headers_;
  BodySource* body_;
  base::Context context_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
};

// The answer a handler builds; the server sends it when the handler returns.
class Response {
 public:
  Headers& header() { return headers_; }
  const Headers& header() const { return headers_; }
  // The first call fixes the status; later calls are ignored.
  void writeHeader(int status);
  // Appends to the body; implies status 200 when no status was written.
  void write(std::string_view bytes);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool statusWritten() const { return status_ != 0; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(Request&, Response&)>;

// The server's own plain-text answers.
void writePlainError(Response& response, int status, std::string_view text);

}  // namespace httpserver
