/*
 * Exercises bindFunction the way a page's call would: each case wraps a lambda, passes the JSON
 * text of the arguments and compares the outcome with the expected JSON text or rejection message.
 * Decoding, refusal and answering are covered in turn, without a web view.
 */
#include "agent/internal/desktop/binding.h"

#include <gtest/gtest.h>

#include <map>

namespace desktop {
namespace {

TEST(Binding, DecodesEachDeclaredParameterAndPassesRawJsonUnchanged) {
  std::string seen;
  auto bound = bindFunction([&](std::string id, std::int64_t limit, RawJSON settings) {
    seen = id + "|" + std::to_string(limit) + "|" + settings.text;
  });
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a decoder going through one
  // would change it. The uneven spacing and 1e3 show that the raw text is not parsed and written
  // again.
  EXPECT_EQ(bound({"\"t-1\"", "-9007199254740993", "{\"a\": 0.5, \"b\":[1e3]}"}), "null");
  EXPECT_EQ(seen, "t-1|-9007199254740993|{\"a\": 0.5, \"b\":[1e3]}");
}

TEST(Binding, RefusesAWrongCountOrAnUndecodableArgumentWithoutCalling) {
  int calls = 0;
  auto bound = bindFunction([&](std::string, std::int64_t) { ++calls; });
  const std::vector<std::vector<std::string>> wrongCounts = {{}, {"\"a\""}, {"\"a\"", "1", "2"}};
  for (const auto& arguments : wrongCounts) {
    EXPECT_EQ(bound(arguments), std::unexpected(std::string("function arguments mismatch")));
  }
  const auto notAString = bound({"12", "1"});
  ASSERT_FALSE(notAString);
  EXPECT_FALSE(notAString.error().empty());
  // For std::int64_t a fraction and a quoted number are both refused: nothing is rounded or
  // converted from a string.
  EXPECT_FALSE(bound({"\"a\"", "1.5"}));
  EXPECT_FALSE(bound({"\"a\"", "\"1\""}));
  EXPECT_EQ(calls, 0);
}

TEST(Binding, AnswersValuesNullOrTheErrorsMessage) {
  EXPECT_EQ(bindFunction([] { return std::string("20261123224741-239d43a"); })({}), "\"20261123224741-239d43a\"");
  EXPECT_EQ(bindFunction([]() -> base::Status { return {}; })({}), "null");
  EXPECT_EQ(bindFunction([]() -> base::Status { return base::fail("no active transfer with this ID"); })({}),
            std::unexpected(std::string("no active transfer with this ID")));
  EXPECT_EQ(bindFunction([]() -> base::Result<std::map<std::string, int>> {
              return std::map<std::string, int>{{"ok", 1}};
            })({}),
            "{\"ok\":1}");
  EXPECT_EQ(bindFunction([]() -> base::Result<int> { return base::fail("could not load settings"); })({}),
            std::unexpected(std::string("could not load settings")));
}

}  // namespace
}  // namespace desktop
