#include "agent/internal/install/version_order.h"

#include <optional>
#include <string>

namespace install {

namespace {

// The 14-digit time a version stands for, or nothing when the version has no valid form.
std::optional<std::string> versionKey(std::string_view version) {
  std::size_t digits = 0;
  while (digits < version.size() && version[digits] >= '0' && version[digits] <= '9') {
    if (++digits > 14) return std::nullopt;
  }
  if (digits != 8 && digits != 14) return std::nullopt;
  if (digits < version.size() && version[digits] != '-') return std::nullopt;
  std::string key(version.substr(0, digits));
  if (digits == 8) key += "000000";
  return key;
}

}  // namespace

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  const auto candidateKey = versionKey(candidate);
  const auto currentKey = versionKey(current);
  // Keys of equal length compare character by character as their numbers do.
  return candidateKey && currentKey && *candidateKey > *currentKey;
}

}  // namespace install
