#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

struct HttpDownload {
  long status = 0;
  std::uint64_t bytes = 0;  // bytes of the body, all of them written
  std::string sha256;       // of the body, 64 lower-case hex digits
};

// Sends one request as httpDo does (request.maxBodyBytes aside) and hands the body of a 2xx answer
// to `write` piece by piece, hashing it on the way, so memory stays flat whatever its size; for
// callers that keep the body elsewhere than beside a destination path, or that need to tell one
// failed status from another. An answer of any other status is returned with that status, nothing
// handed to `write` and its body left unread: what it means is the caller's to judge. Fails with
// `METHOD "url": reason` on a body over maxBytes (Kind::BodyTooLarge; a declared length over it is
// refused before anything is written), on the first failure of `write`, which ends the exchange,
// on a body cut short and on a cancelled context, also when the whole body arrived after the
// cancellation.
Result<HttpDownload> httpDownloadStream(const HttpRequest& request, std::uint64_t maxBytes,
                                        const std::function<Status(std::string_view)>& write,
                                        const Context& context = Context::background());

// Sends one request as httpDo does (request.maxBodyBytes aside) and streams the body of a 2xx
// answer into the file at path, hashing it on the way, so memory stays flat whatever its size.
// The body goes to a temporary file beside path (mode 0600), flushed to stable storage and renamed
// over path only once the whole body has arrived within maxBytes; then the folder is synced. Any
// failure leaves path as it was and no temporary file behind: an answer other than 2xx ("HTTP
// status 404"), a body over maxBytes (Kind::BodyTooLarge), a body cut short, a cancelled context,
// a file that cannot be written.
Result<HttpDownload> httpDownloadToFile(const HttpRequest& request, const std::string& path,
                                        std::uint64_t maxBytes,
                                        const Context& context = Context::background());

}  // namespace base
