#include "agent/internal/install/version_order.h"

#include <gtest/gtest.h>

namespace install {
namespace {

TEST(IsNewerVersion, ComparesTheLeadingTimeOfValidVersionsOnly) {
  const struct {
    std::string_view candidate;
    std::string_view current;
    bool newer;
  } cases[] = {
      {"20240502093000-abcdef0", "20240501120000-1234567", true},
      {"20240501120001-abcdef0", "20240501120000-abcdef0", true},   // one second later
      {"20240501120000-abcdef0", "20240501120000-1234567", false},  // same second, other revision
      {"20240501120000-1234567", "20240501120000-abcdef0", false},  // either way round
      {"20240501115959-abcdef0", "20240501120000-abcdef0", false},  // older
      {"20240501120000", "20240501115959-abcdef0", true},           // no revision code
      {"20240501120000-", "20240501115959", true},                  // a bare hyphen
      // A date alone is that day's midnight.
      {"20240502", "20240501235959-abcdef0", true},
      {"20240501", "20240501000000-abcdef0", false},
      {"20240501000001-abcdef0", "20240501", true},
      {"20240502-abcdef0", "20240501-abcdef0", true},
      // Only the digits count, not how many characters follow them.
      {"20240501120000-b", "20240501120000-aaaaaaaaaaaa", false},
      // Invalid candidates are never newer.
      {"", "20240501120000-abcdef0", false},
      {"dev", "20240501120000-abcdef0", false},
      {"v20250101120000-abcdef0", "20240501120000-abcdef0", false},
      {"202505011200-abcdef0", "20240501120000-abcdef0", false},     // 12 digits
      {"2025050112000-abcdef0", "20240501120000-abcdef0", false},    // 13 digits
      {"2025050-abcdef0", "20240501120000-abcdef0", false},          // 7 digits
      {"202505011-abcdef0", "20240501120000-abcdef0", false},        // 9 digits
      {"202505011200000-abcdef0", "20240501120000-abcdef0", false},  // 15 digits
      {"999999999999999999999", "20240501120000-abcdef0", false},    // a long run of digits
      {"20250501120000_abcdef0", "20240501120000-abcdef0", false},   // not a hyphen
      {"20250501120000 ", "20240501120000-abcdef0", false},          // trailing space
      {" 20250501120000", "20240501120000-abcdef0", false},          // leading space
      {"20250501", "20240501120000-abcdef0", true},
      {"20250501.1", "20240501120000-abcdef0", false},
      {"２0250501120000-abcdef0", "20240501120000-abcdef0", false},  // a full-width digit
      // An invalid current version makes nothing newer.
      {"20250501120000-abcdef0", "", false},
      {"20250501120000-abcdef0", "dev", false},
      {"20250501120000-abcdef0", "202405011200-abcdef0", false},
      {"20250501120000-abcdef0", "20240501120000+abcdef0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace install
