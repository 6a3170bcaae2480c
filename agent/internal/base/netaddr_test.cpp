/*
 * Runs a table of texts through parseIP and, for those that parse, checks the loopback answer as
 * well.
 */
#include "agent/internal/base/netaddr.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseIP, LoopbackAndNot) {
  const struct {
    std::string_view text;
    bool parses;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, true},         {"127.255.3.9", true, true},
      {"::1", true, true},               {"::ffff:127.0.0.2", true, true},
      {"0.0.0.0", true, false},          {"::", true, false},
      {"10.1.2.3", true, false},         {"128.0.0.1", true, false},
      {"::2", true, false},              {"127.000.000.001", false, false},
      {"127.1", false, false},           {"::1%lo", false, false},
      {"[::1]", false, false},           {"localhost", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const auto ip = parseIP(c.text);
    EXPECT_EQ(ip.has_value(), c.parses) << c.text;
    // For rejected texts the loopback column is not read.
    if (ip) {
      EXPECT_EQ(ip->isLoopback(), c.loopback) << c.text;
    }
  }
}

}  // namespace
}  // namespace base
