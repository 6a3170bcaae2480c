/*
 * Matches requests against registered patterns, segment by segment. splitPath turns both patterns
 * and request paths into decoded segments, so both obey the same rules and are compared in the
 * same form. serve takes the routes in the order handle added them and runs the first whose path
 * and method match; the methods of routes that match by path alone are gathered for the 405
 * answer.
 */
#include "agent/internal/httpserver/router.h"

#include <algorithm>
#include <optional>
#include <set>

namespace httpserver {

namespace {

std::optional<int> hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// "a%2Fb" gives "a/b", since 2 * 16 + 15 is 47, the code of '/'. A '%' without two hex digits
// after it fails the whole text.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto high = hexValue(text[i + 1]);
    auto low = hexValue(text[i + 2]);
    if (!high || !low) return std::nullopt;
    out.push_back(static_cast<char>(*high * 16 + *low));
    i += 2;
  }
  return out;
}

bool isWildcard(std::string_view segment) {
  // The name needs at least one character, so "{}" is matched literally.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!isWildcard(pattern[i]) && pattern[i] != path[i]) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> splitPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return base::fail("path does not begin with \"/\"");
  std::vector<std::string> segments;
  // The root has no segments; without this the loop would see one empty segment and refuse it.
  if (path == "/") return segments;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view raw = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Decoding follows the split, so an escaped slash stays inside its segment.
    auto segment = percentDecode(raw);
    if (!segment) return base::fail("invalid escape in path");
    if (raw.empty() || raw == "." || raw == "..") return base::fail("path is not clean");
    segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

base::Status Router::handle(std::string_view pattern, Handler handler) {
  const auto blank = pattern.find(' ');
  if (blank == std::string_view::npos || blank == 0) {
    return base::fail("pattern " + std::string(pattern) + " has no method");
  }
  Route route{std::string(pattern.substr(0, blank)), {}, std::move(handler)};
  auto segments = splitPath(pattern.substr(blank + 1));
  if (!segments) return base::failWrap("pattern " + std::string(pattern), segments.error());
  route.segments = std::move(*segments);
  for (const auto& existing : routes_) {
    if (existing.method == route.method && existing.segments == route.segments) {
      return base::fail("pattern " + std::string(pattern) + " is registered twice");
    }
  }
  // The route is stored only after the checks above, so a refused pattern leaves the router as it
  // was.
  routes_.push_back(std::move(route));
  return {};
}

void Router::serve(Request& request, Response& response) const {
  auto segments = splitPath(request.path());
  if (!segments) {
    writePlainError(response, 404, "404 page not found");
    return;
  }
  // A set keeps each method once and in sorted order, so Allow does not depend on the order of
  // registration.
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    if (!matches(route.segments, *segments)) continue;
    const bool methodMatches =
        route.method == request.method() || (route.method == "GET" && request.method() == "HEAD");
    if (methodMatches) {
      for (std::size_t i = 0; i < route.segments.size(); ++i) {
        if (isWildcard(route.segments[i])) {
          const auto& name = route.segments[i];
          // The braces are cut off: "{index}" is stored under "index" with the decoded segment as
          // its value.
          request.setPathValue(name.substr(1, name.size() - 2), (*segments)[i]);
        }
      }
      route.handler(request, response);
      return;
    }
    // The search goes on after a wrong method, as a later route may have the same path with the
    // right one.
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    writePlainError(response, 404, "404 page not found");
    return;
  }
  std::string allow;
  for (const auto& method : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  response.header().set("Allow", allow);
  writePlainError(response, 405, "Method Not Allowed");
}

}  // namespace httpserver
