#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// An IP address in its 16-byte form (IPv4 addresses mapped into IPv6).
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool isLoopback() const;
};

// Parses dotted-quad IPv4 (no leading zeros) or IPv6 text without zone or brackets.
std::optional<IPAddress> parseIP(std::string_view text);

}  // namespace base
