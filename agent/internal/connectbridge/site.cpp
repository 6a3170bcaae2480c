/*
 * Turns the text of a browser origin into a normalized site, prints a site back as text and
 * decides whether one site covers another. parseSite cuts the text from left to right into scheme,
 * host part and path, and parseHostPart splits the host part into host and port. Normalizing comes
 * next, and the rules on https, IP addresses and full domain names are applied to the normalized
 * values. The comparisons are plain string comparisons, so they rely on both sites having that
 * form.
 */
#include "agent/internal/connectbridge/site.h"

#include <algorithm>

#include "agent/internal/base/netaddr.h"
#include "agent/internal/base/strings.h"

namespace connectbridge {

namespace {

bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Authority {
  std::string host;  // without brackets
  std::string port;
};

// Splits a URL's host part into host and port; nothing else may appear in it.
std::optional<Authority> parseHostPart(std::string_view part) {
  Authority out;
  std::string_view rest;
  if (!part.empty() && part.front() == '[') {
    // For "[::1]:8443" the bracket closes at index 4, which leaves "::1" as host and ":8443" as
    // rest.
    const auto close = part.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = part.substr(1, close - 1);
    if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char c) {
          return isHostChar(c) || c == ':';
        })) {
      return std::nullopt;
    }
    out.host = std::string(inside);
    rest = part.substr(close + 1);
  } else {
    // Splits at the last colon. An IPv6 address without brackets keeps a colon in its host and
    // fails isHostChar.
    const auto colon = part.rfind(':');
    const std::string_view host = part.substr(0, colon);
    if (!std::all_of(host.begin(), host.end(), isHostChar)) return std::nullopt;
    out.host = std::string(host);
    rest = colon == std::string_view::npos ? std::string_view() : part.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || !allDigits(rest.substr(1))) return std::nullopt;
    out.port = std::string(rest.substr(1));
  }
  return out;
}

}  // namespace

std::string site::String() const {
  std::string text = scheme + "://";
  // Brackets were removed on parsing; a host with colons needs them back so that the port can be
  // told apart.
  text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) text += ":" + port;
  return text;
}

bool site::covers(const site& candidate) const {
  if (scheme != candidate.scheme || port != candidate.port) return false;
  if (candidate.host == host) return true;
  // The character before the suffix must be a dot: "badexample.com" ends with "example.com", but
  // index 14 - 11 - 1 = 2 holds 'd'. The size check keeps that index from wrapping below zero.
  return candidate.host.size() > host.size() + 1 && candidate.host.ends_with(host) &&
         candidate.host[candidate.host.size() - host.size() - 1] == '.';
}

base::Result<site> parseSite(std::string_view text) {
  // Quoted before trimming, so an error shows the text exactly as it was given.
  const std::string quoted = base::quote(text);
  const auto notAnOrigin = [&] { return base::fail(quoted + " is not an origin"); };

  std::string_view rest = base::trimSpace(text);
  rest = rest.substr(0, rest.find('#'));  // a fragment never reaches the server; ignore it
  if (rest.find('?') != std::string_view::npos) return notAnOrigin();

  std::size_t schemeEnd = 0;
  while (schemeEnd < rest.size() && isSchemeChar(rest[schemeEnd], schemeEnd == 0)) ++schemeEnd;
  // "portal.example.com" consists of scheme characters only, so the scan reaches the end without a
  // colon. "localhost:5173" passes here as scheme "localhost" and fails at the missing "//".
  if (schemeEnd == 0 || schemeEnd >= rest.size() || rest[schemeEnd] != ':') return notAnOrigin();
  const std::string scheme = base::toLowerASCII(rest.substr(0, schemeEnd));
  rest.remove_prefix(schemeEnd + 1);
  if (!rest.starts_with("//")) return notAnOrigin();
  rest.remove_prefix(2);

  const auto pathStart = rest.find('/');
  const std::string_view hostPart = rest.substr(0, pathStart);
  const std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (hostPart.empty() || hostPart.find('@') != std::string_view::npos) return notAnOrigin();
  if (!path.empty() && path != "/") return notAnOrigin();
  auto authority = parseHostPart(hostPart);
  if (!authority || authority->host.empty()) return notAnOrigin();

  site parsed{scheme, base::toLowerASCII(authority->host), authority->port};
  if (parsed.host.ends_with('.')) parsed.host.pop_back();
  // One trailing dot is the root's and goes; any other empty label ("a.b..", ".a.b", "a..b") makes
  // no domain name, and would not print as a text that parses back to the same site.
  if (parsed.host.empty() || parsed.host.starts_with('.') || parsed.host.ends_with('.') ||
      parsed.host.find("..") != std::string::npos) {
    return notAnOrigin();
  }

  if (parsed.scheme == "https") {
    if (parsed.port == "443") parsed.port.clear();
  } else if (parsed.scheme == "http" && (parsed.host == "localhost" || parsed.host.ends_with(".localhost"))) {
    if (parsed.port == "80") parsed.port.clear();
  } else {
    return base::fail(quoted + " must use https");
  }
  if (base::parseIP(parsed.host)) return base::fail(quoted + " is an IP address, not a site");
  if (parsed.host != "localhost" && !parsed.host.ends_with(".localhost") &&
      parsed.host.find('.') == std::string::npos) {
    return base::fail(quoted + " is not a full domain name");
  }
  return parsed;
}

}  // namespace connectbridge
