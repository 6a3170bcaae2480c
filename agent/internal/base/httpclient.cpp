/*
 * Sends HTTP requests with libcurl and hands the answer's body to a sink as it arrives. perform is
 * the one place that talks to curl: httpDo gives it a sink that collects a bounded body in memory,
 * and httpDownloadStream one that checks the limit, writes and hashes. httpDownloadToFile builds
 * on the latter, with a PartFile as the target that is renamed into place at the end. A sink that
 * stops the exchange is not an error to perform, so each caller must look at its own state
 * afterwards to learn why it ended.
 */
#include "agent/internal/base/httpclient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "agent/internal/base/files.h"
#include "agent/internal/base/owned_fd.h"

namespace base {

namespace {

// Takes the answer's body piece by piece; returning false stops the exchange, and the sink is the
// one that knows why.
using BodySink = std::function<bool(CURL*, std::string_view)>;

// What the curl callbacks get through their user pointer. It owns nothing: the pointers refer to
// objects that live in or above perform's frame, which outlasts the transfer.
struct Exchange {
  CURL* handle = nullptr;
  const Context* context = nullptr;
  BodySink* sink = nullptr;
  bool stoppedBySink = false;
};

// Returning a count other than the one offered makes curl end the transfer with CURLE_WRITE_ERROR.
// The flag lets perform tell a stop asked for by the sink from a real failure.
std::size_t deliverBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (!(*exchange->sink)(exchange->handle, std::string_view(data, bytes))) {
    exchange->stoppedBySink = true;
    return 0;
  }
  return bytes;
}

// curl calls this regularly during a transfer, also while no data flows, and a nonzero result ends
// it with CURLE_ABORTED_BY_CALLBACK.
int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  return exchange->context->done().closed() ? 1 : 0;
}

// The global set-up is not thread-safe in every libcurl, so call_once makes concurrent first
// requests wait for a single run of it.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string describe(const HttpRequest& request) { return request.method + " \"" + request.url + "\""; }

// Sends the request, the body going to sink. Gives the answer's status, also when the sink stopped
// the exchange; an error when no whole answer arrived.
Result<long> perform(const HttpRequest& request, const Context& context, BodySink sink) {
  initCurlOnce();
  const std::string what = describe(request);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(wrap(what, Error("could not create an HTTP client")));

  Exchange exchange{.handle = curl.get(), .context = &context, .sink = &sink};
  char errorText[CURL_ERROR_SIZE] = {0};

  curl_slist* rawHeaders = nullptr;
  for (const auto& [name, value] : request.headers) {
    // curl drops "Name:" but sends "Name;" as an empty header.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl copies the line, so the local string may go. The list itself is not copied by
    // CURLOPT_HTTPHEADER and must live until the transfer is over, which the unique_ptr below sees
    // to.
    rawHeaders = curl_slist_append(rawHeaders, line.c_str());
  }
  if (request.method == "POST" || request.method == "PUT") {
    rawHeaders = curl_slist_append(rawHeaders, "Content-Type:");  // no form type unless the caller sets one
    // A name with nothing after the colon removes curl's own header. Without Expect, curl does not
    // hold back a larger body to wait for a "100 Continue".
    rawHeaders = curl_slist_append(rawHeaders, "Expect:");
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(rawHeaders, &curl_slist_free_all);

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method's text. Without NOBODY curl would wait for a
  // body that an answer to HEAD does not carry.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // POST and PUT come here even with an empty body, so that a length of zero is sent.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // curl keeps this pointer without copying, so request must stay unchanged during the transfer.
    // The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  // Keeps curl from using signals for timeouts, which would affect the whole process when several
  // threads run.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &deliverBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkCancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  // The progress callback runs only when progress is switched on, so cancellation depends on this
  // line.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

  const CURLcode code = curl_easy_perform(h);
  // A stop by the sink falls through to the status below. An answer such as 404 does too, since
  // curl treats it as a completed transfer.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.stoppedBySink)) {
    if (code == CURLE_ABORTED_BY_CALLBACK) {
      return fail(wrap(what, context.err().value_or(cancelledError())));
    }
    // The error buffer usually says more than the general text for the code, but curl may leave it
    // empty.
    Error cause(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) cause.withKind(Kind::DeadlineExceeded);
    if (code == CURLE_COULDNT_CONNECT) cause.withKind(Kind::ConnectionRefused);
    if (code == CURLE_URL_MALFORMAT) cause.withKind(Kind::InvalidArgument);
    return fail(wrap(what, std::move(cause)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool successful(long status) { return status >= 200 && status <= 299; }

// A running SHA-256, released on every path out.
class Sha256 {
 public:
  // Failure shows only through ready(), which has to be checked before add or hex, as both use the
  // handle unconditionally.
  Sha256() {
    if (gnutls_hash_init(&handle_, GNUTLS_DIG_SHA256) != 0) handle_ = nullptr;
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() {
    if (handle_ != nullptr) gnutls_hash_deinit(handle_, nullptr);
  }

  bool ready() const { return handle_ != nullptr; }
  void add(std::string_view bytes) { (void)gnutls_hash(handle_, bytes.data(), bytes.size()); }
  // The digest of everything added, as lower-case hex.
  std::string hex() {
    // Asking gnutls for the output also resets the running hash, so a second call would not give
    // the same digest. Two digits for each of the 32 bytes make 64 characters; a byte of 10
    // becomes "0a".
    std::array<unsigned char, 32> digest{};
    gnutls_hash_output(handle_, digest.data());
    std::string text;
    text.reserve(2 * digest.size());
    for (unsigned char byte : digest) text += fmt::format("{:02x}", byte);
    return text;
  }

 private:
  gnutls_hash_hd_t handle_ = nullptr;
};

// The temporary file a download is written to; removed unless it was renamed into place.
class PartFile {
 public:
  // mkostemp replaces the six X in path_ with a unique ending, so parallel downloads to one path
  // do not share a file. Being in the destination's folder keeps the later rename within one file
  // system.
  static Result<PartFile> createBeside(const std::string& path) {
    PartFile part;
    part.path_ = path + ".download-XXXXXX";
    part.fd_ = OwnedFd(::mkostemp(part.path_.data(), O_CLOEXEC));
    if (!part.fd_.valid()) {
      // errno is saved first, because the calls that follow may change it. Clearing path_ leaves
      // the destructor nothing to remove.
      const int err = errno;
      part.path_.clear();
      return fail(wrap("create temporary file beside " + path, Error::fromErrno(err)));
    }
    return part;
  }
  PartFile(PartFile&&) = default;
  PartFile& operator=(PartFile&&) = delete;
  // A path_ that is not empty means the file is still temporary, so an early return anywhere
  // before the rename removes it.
  ~PartFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(wrap("write " + path_, Error::fromErrno(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushes the file to stable storage and renames it over destination.
  Status commit(const std::string& destination) {
    if (::fsync(fd_.get()) != 0) return fail(wrap("sync " + path_, Error::fromErrno(errno)));
    // Closed here rather than by the owner, since close may be the one to report a failed write.
    if (::close(fd_.release()) != 0) return fail(wrap("close " + path_, Error::fromErrno(errno)));
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      return fail(wrap("rename " + path_ + " " + destination, Error::fromErrno(errno)));
    }
    path_.clear();
    syncParentFolder(destination);
    return {};
  }

 private:
  PartFile() = default;

  std::string path_;
  OwnedFd fd_;
};

}  // namespace

Result<HttpResponse> httpDo(const HttpRequest& request, const Context& context) {
  HttpResponse response;
  const std::size_t maxBodyBytes = request.maxBodyBytes;
  auto status = perform(request, context, [&](CURL*, std::string_view piece) {
    // Cannot wrap around, as the body never grows past maxBodyBytes. With a limit of 1000 and 900
    // bytes held, a piece of 300 adds its first 100 and ends the exchange, which still counts as
    // success.
    const std::size_t room = maxBodyBytes - response.body.size();
    if (piece.size() > room) {
      response.body.append(piece.substr(0, room));
      return false;  // stop reading: the caller asked for no more
    }
    response.body.append(piece);
    return true;
  });
  if (!status) return fail(std::move(status.error()));
  response.status = *status;
  return response;
}

Result<HttpDownload> httpDownloadStream(const HttpRequest& request, std::uint64_t maxBytes,
                                        const std::function<Status(std::string_view)>& write, const Context& context) {
  const std::string what = describe(request);
  Sha256 sha256;
  if (!sha256.ready()) return fail(wrap(what, Error("could not start a SHA-256 digest")));

  HttpDownload download;
  std::optional<Error> stopped;  // why the body was refused part way
  const auto tooLarge = [&] {
    return Error(fmt::format("body exceeds {} bytes", maxBytes)).withKind(Kind::BodyTooLarge);
  };
  auto status = perform(request, context, [&](CURL* handle, std::string_view piece) {
    if (download.bytes == 0) {
      // The head is known by the first piece: leave the body of a failed answer unread, and refuse
      // a declared length over the limit before writing anything.
      long answered = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answered);
      // stopped stays empty here: the status alone tells the code after perform that the body was
      // refused.
      if (!successful(answered)) return false;
      // curl reports -1 when no length was declared. The running check below then has to catch a
      // body that is too long.
      curl_off_t declared = -1;
      curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      if (declared > 0 && static_cast<std::uint64_t>(declared) > maxBytes) {
        stopped = tooLarge();
        return false;
      }
    }
    // Subtracting avoids the overflow a sum could have, and bytes stays at or below maxBytes. With
    // a limit of 1000 and 900 bytes taken, a piece of 100 passes and one of 101 is refused whole.
    if (piece.size() > maxBytes - download.bytes) {
      stopped = tooLarge();
      return false;
    }
    if (auto written = write(piece); !written) {
      stopped = std::move(written.error());
      return false;
    }
    // Hashed and counted only after a successful write, so digest and count cover the same bytes
    // the caller received.
    sha256.add(piece);
    download.bytes += piece.size();
    return true;
  });
  if (!status) return fail(std::move(status.error()));
  // Has to come before the status is used: a sink that refused the body of a 200 answer leaves
  // perform successful with status 200.
  if (stopped) return failWrap(what, std::move(*stopped));
  download.status = *status;
  if (!successful(*status)) return download;
  // A whole body that arrived after the caller gave up is not wanted either.
  if (auto why = context.err()) return failWrap(what, std::move(*why));
  download.sha256 = sha256.hex();
  return download;
}

Result<HttpDownload> httpDownloadToFile(const HttpRequest& request, const std::string& path, std::uint64_t maxBytes,
                                        const Context& context) {
  const std::string what = describe(request);
  // Made before the request goes out, so a folder that cannot be written fails without any network
  // traffic.
  auto part = PartFile::createBeside(path);
  if (!part) return failWrap(what, part.error());
  auto download = httpDownloadStream(
      request, maxBytes, [&](std::string_view piece) { return part->write(piece); }, context);
  // This error already names the request, so it is passed on unwrapped, unlike the others here.
  if (!download) return fail(std::move(download.error()));
  if (!successful(download->status)) return failWrap(what, Error(fmt::format("HTTP status {}", download->status)));
  // The file replaces path only after the status and the whole body were accepted. If this fails,
  // part still holds its name and removes the file on return.
  if (auto committed = part->commit(path); !committed) return failWrap(what, committed.error());
  return download;
}

}  // namespace base
