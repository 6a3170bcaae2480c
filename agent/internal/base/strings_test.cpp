#include "agent/internal/base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Strings, TrimSpace) {
  EXPECT_EQ(trimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_TRUE(isBlank(" \t"));
  EXPECT_FALSE(isBlank(" x "));
}

TEST(Strings, QuoteEscapesWhatIsNotPlainText) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {std::string_view("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // valid UTF-8 stays
      {"bad\xc3(", "\"bad\\xc3(\""},          // a cut sequence is escaped byte by byte
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogates are not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
