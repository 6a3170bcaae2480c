#include "agent/internal/base/httpclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace base {

namespace {

struct Transfer {
  std::string body;
  std::size_t maxBodyBytes = 0;
  bool truncated = false;
  const Context* context = nullptr;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::size_t room = transfer->maxBodyBytes - transfer->body.size();
  if (bytes > room) {
    transfer->body.append(data, room);
    transfer->truncated = true;
    return 0;  // stop reading: the caller asked for no more
  }
  transfer->body.append(data, bytes);
  return bytes;
}

int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->context->done().closed() ? 1 : 0;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpResponse> httpDo(const HttpRequest& request, const Context& context) {
  initCurlOnce();
  const std::string what = request.method + " \"" + request.url + "\"";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(wrap(what, Error("could not create an HTTP client")));

  Transfer transfer;
  transfer.maxBodyBytes = request.maxBodyBytes;
  transfer.context = &context;
  char errorText[CURL_ERROR_SIZE] = {0};

  curl_slist* rawHeaders = nullptr;
  for (const auto& [name, value] : request.headers) {
    // curl drops "Name:" but sends "Name;" as an empty header.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    rawHeaders = curl_slist_append(rawHeaders, line.c_str());
  }
  if (request.method == "POST" || request.method == "PUT") {
    rawHeaders = curl_slist_append(rawHeaders, "Content-Type:");  // no form type unless the caller sets one
    rawHeaders = curl_slist_append(rawHeaders, "Expect:");
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(rawHeaders, &curl_slist_free_all);

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkCancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.truncated)) {
    if (code == CURLE_ABORTED_BY_CALLBACK) {
      return fail(wrap(what, context.err().value_or(cancelledError())));
    }
    Error cause(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) cause.withKind(Kind::DeadlineExceeded);
    if (code == CURLE_COULDNT_CONNECT) cause.withKind(Kind::ConnectionRefused);
    if (code == CURLE_URL_MALFORMAT) cause.withKind(Kind::InvalidArgument);
    return fail(wrap(what, std::move(cause)));
  }
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace base
