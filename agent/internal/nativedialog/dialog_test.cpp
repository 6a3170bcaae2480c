/*
 * Checks, with stub tools alone on PATH, that ChooseDirectory() runs the tool of the platform it
 * is built for and returns the printed path without its line end.
 */
#include "agent/internal/nativedialog/dialog.h"

#include <gtest/gtest.h>

#include "agent/internal/nativedialog/stub_tools.h"

namespace nativedialog {
namespace {

#if defined(__APPLE__)
constexpr const char* kPlatformTool = "osascript";
#else
constexpr const char* kPlatformTool = "zenity";
#endif

TEST(PlatformDialogs, UseThePlatformsTool) {
  StubTools stubs{{"zenity", "osascript"}};
  // The two answers differ, so a call to the wrong tool shows in the path.
  stubs.answer("zenity", {"/from/zenity\n", "", 0});
  stubs.answer("osascript", {"/from/osascript\n", "", 0});

  base::Result<Choice> got = ChooseDirectory("/tmp");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->path, std::string("/from/") + kPlatformTool);
}

}  // namespace
}  // namespace nativedialog
