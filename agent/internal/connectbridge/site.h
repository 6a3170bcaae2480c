#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace connectbridge {

// A web site the user may approve: scheme, host and port (empty for the scheme's default).
struct site {
  std::string scheme;
  std::string host;
  std::string port;

  std::string String() const;
  // Same scheme and port, and the same host or a subdomain of it.
  bool covers(const site& candidate) const;
  bool operator==(const site&) const = default;
};

// Parses a browser origin ("https://portal.example.com", "http://localhost:5173") into a site.
// Only https, or http for localhost and its subdomains, with a full domain name; never an IP
// address, user information, a path other than "/" or a query.
base::Result<site> parseSite(std::string_view text);

}  // namespace connectbridge
