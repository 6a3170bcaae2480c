#include "agent/internal/install/xml_escape.h"

#include <gtest/gtest.h>

namespace install {
namespace {

TEST(XmlEscape, EscapesTheThreeMarkupCharactersAndNothingElse) {
  const struct {
    std::string_view text;
    std::string_view escaped;
  } cases[] = {
      {"", ""},
      {"/Applications/Quorin Rededez.app", "/Applications/Quorin Rededez.app"},
      {"/Users/a&b/x", "/Users/a&amp;b/x"},
      {"<&>", "&lt;&amp;&gt;"},
      {"&amp;", "&amp;amp;"},  // escaped once more: the text is taken as it is
      {"it's \"quoted\"", "it's \"quoted\""},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace install
