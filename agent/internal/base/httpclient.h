#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; a header with an empty value is sent empty, not dropped.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit on the whole exchange; zero for none.
  std::chrono::milliseconds timeout{0};
  bool followRedirects = false;
  // Bytes of the answer's body kept; the rest is not read.
  std::size_t maxBodyBytes = 1 << 20;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Sends one request with libcurl (system trust store, proxy settings from the environment).
// Fails with `METHOD "url": reason` when no answer arrives (Kind::InvalidArgument when the request
// itself is malformed); the context cancels the exchange.
Result<HttpResponse> httpDo(const HttpRequest& request, const Context& context = Context::background());

}  // namespace base
