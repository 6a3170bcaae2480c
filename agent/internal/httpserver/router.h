#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/httpserver/message.h"

namespace httpserver {

// Routes requests by "METHOD /path/{name}" patterns. {name} matches exactly one non-empty path
// segment (percent-decoded) and is read with Request::pathValue. A GET pattern also answers HEAD.
// A path that matches no pattern gets a plain 404; a path that matches with another method a plain
// 405 with "Allow".
class Router {
 public:
  // Fails on a malformed pattern or one that repeats an existing method and path.
  base::Status handle(std::string_view pattern, Handler handler);

  void serve(Request& request, Response& response) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    Handler handler;
  };

  std::vector<Route> routes_;
};

// Splits a request path into percent-decoded segments. Fails on a path that does not start with
// "/", on invalid escapes, and on empty, "." or ".." segments (a path that is not in clean form).
base::Result<std::vector<std::string>> splitPath(std::string_view path);

}  // namespace httpserver
