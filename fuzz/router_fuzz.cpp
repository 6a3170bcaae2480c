// Request targets through the router: the first line of the input is a route pattern added to the
// bridge's own table, the second the method and the rest the target. Whatever matches must hand its
// handler the percent-decoded segments, and splitting must agree with re-encoding.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/httpserver/router.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kPatterns[] = {
    "GET /v1/health",
    "POST /v1/pair",
    "PUT /v1/preferences",
    "POST /v1/transfers/{transferID}/session",
    "GET /v1/transfers/{transferID}/status",
    "PUT /v1/transfers/{transferID}/chunks/{index}",
    "PUT /v1/transfers/{transferID}/files/{fileID}/chunks/{index}",
    "POST /v1/leases/{leaseID}/renew",
};

// Cuts the first line off rest and leaves what follows its newline: "a\nb" returns "a" and leaves
// "b". With no newline, the whole text is the line and rest becomes empty, so short inputs still
// give a pattern, a method and a target.
std::string_view takeLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// Every byte escaped, so that splitting must give back exactly these segments.
std::string escapedPath(const std::vector<std::string>& segments) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The loop writes a slash before each segment, so only an empty list needs the bare root.
  std::string path = segments.empty() ? "/" : "";
  for (const auto& segment : segments) {
    path += '/';
    // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15. A slash inside a segment
    // becomes %2F and cannot split it.
    for (const unsigned char c : segment) {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    }
  }
  return path;
}

void checkSplit(std::string_view path) {
  auto segments = httpserver::splitPath(path);
  if (!segments) return;
  require(path.starts_with('/'));
  // Decoding turns three characters into one at most, so a segment is never longer than the path.
  for (const auto& segment : *segments) require(!segment.empty() && segment.size() <= path.size());
  auto again = httpserver::splitPath(escapedPath(*segments));
  require(again.has_value() && *again == *segments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view extra = takeLine(rest);
  const std::string_view method = takeLine(rest);
  const std::string target(rest);

  httpserver::Router router;
  int served = -1;
  int index = 0;
  for (const std::string_view pattern : kPatterns) {
    // index is captured by value, so each handler keeps its own row number while the loop moves
    // on; served is shared by reference.
    require(router
                .handle(pattern,
                        [&served, index](httpserver::Request&, httpserver::Response& response) {
                          served = index;
                          response.writeHeader(200);
                        })
                .has_value());
    ++index;
  }
  // The router may refuse this pattern, so the result is kept, not required. 99 lies past the
  // table's eight rows and marks the extra route.
  const bool extraAdded =
      router.handle(extra, [&served](httpserver::Request&, httpserver::Response&) { served = 99; }).has_value();
  if (const auto blank = extra.find(' '); blank != std::string_view::npos) checkSplit(extra.substr(blank + 1));

  httpserver::Request request(std::string(method), target, {}, nullptr);
  checkSplit(request.path());
  httpserver::Response response;
  router.serve(request, response);

  const auto segments = httpserver::splitPath(request.path());
  // Still -1 means no handler ran: the answer must be 404, or 405 with an Allow header.
  if (served < 0) {
    require(response.status() == 404 || response.status() == 405);
    require(response.status() == 404 || response.header().has("Allow"));
    return 0;
  }
  require(segments.has_value());
  require(served < static_cast<int>(std::size(kPatterns)) || extraAdded);
  // The extra route's 99 skips this comparison.
  if (served < static_cast<int>(std::size(kPatterns))) {
    // Each wildcard reads back the decoded segment in its place.
    auto pattern = httpserver::splitPath(kPatterns[served].substr(kPatterns[served].find(' ') + 1));
    require(pattern && pattern->size() == segments->size());
    for (std::size_t i = 0; i < pattern->size(); ++i) {
      const std::string& part = (*pattern)[i];
      if (part.front() == '{') {
        // Drops the braces: "{index}" has 7 characters, and 5 from position 1 give "index".
        require(request.pathValue(std::string_view(part).substr(1, part.size() - 2)) == (*segments)[i]);
      } else {
        require(part == (*segments)[i]);
      }
    }
  }
  return 0;
}
