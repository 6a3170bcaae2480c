/*
 * Pins the exact text the desktop entry functions produce: the Exec line, plain string values and
 * the whole file. Expected values are C++ literals, so each backslash in the output appears twice
 * in them.
 */
#include "agent/internal/install/desktop_entry.h"

#include <gtest/gtest.h>

namespace install {
namespace {

// Quoting runs first and string escaping second. "a$b" becomes "a\$b" by quoting, then "a\\$b" by
// escaping, while a raw newline passes through quoting and leaves only one backslash, as "\n". A
// percent sign is doubled but does not by itself force quotes.
TEST(DesktopEntry, ExecLinesFollowTheQuotingRulesAndThenTheStringEscapes) {
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {"/home/u/.local/share/quorin-rededez/tamlo-connect", "Exec=/home/u/.local/share/quorin-rededez/tamlo-connect"},
      {"/home/u/My Apps/tamlo-connect", "Exec=\"/home/u/My Apps/tamlo-connect\""},
      // A dollar sign needs "\$" inside quotes, whose backslash the string escape doubles.
      {"/tmp/a$b/tamlo-connect", "Exec=\"/tmp/a\\\\$b/tamlo-connect\""},
      // A literal backslash takes four.
      {"/tmp/back\\slash", "Exec=\"/tmp/back\\\\\\\\slash\""},
      {"/tmp/quo\"te", "Exec=\"/tmp/quo\\\\\"te\""},
      {"/tmp/it's", "Exec=\"/tmp/it's\""},
      {"/tmp/100%", "Exec=/tmp/100%%"},
      {"/tmp/x y%", "Exec=\"/tmp/x y%%\""},
      {"/tmp/line\nbreak", "Exec=\"/tmp/line\\nbreak\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecKeyLine({c.path}), c.line) << c.path;
  // An empty argument has to appear as a pair of quotes, or it would vanish from the command.
  EXPECT_EQ(desktopExecKeyLine({"/opt/q/tamlo-connect", "--headless", ""}),
            "Exec=/opt/q/tamlo-connect --headless \"\"");
}

TEST(DesktopEntry, StringValuesEscapeBackslashesControlsAndALeadingSpace) {
  // Only the leading space turns into "\s"; the one between a and b stays.
  EXPECT_EQ(desktopEntryString(" a b\\c\td\re\n"), "\\sa b\\\\c\\td\\re\\n");
  EXPECT_EQ(desktopEntryString("Quorin Rededez"), "Quorin Rededez");
}

TEST(DesktopEntry, TheFileHasOneKeyPerLineAndTheAutostartKeysOnlyWhenAsked) {
  DesktopEntry entry{.name = "Quorin Rededez",
                     .comment = "Moves large files",
                     .command = {"/home/u/My Apps/tamlo-connect"},
                     .icon = "/home/u/My Apps/icons/quorin-rededez.svg"};
  // The same path with a space is quoted in Exec but stays bare in TryExec and Icon.
  EXPECT_EQ(desktopEntryText(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorin Rededez\n"
            "Comment=Moves large files\n"
            "TryExec=/home/u/My Apps/tamlo-connect\n"
            "Exec=\"/home/u/My Apps/tamlo-connect\"\n"
            "Icon=/home/u/My Apps/icons/quorin-rededez.svg\n"
            "Terminal=false\n"
            "Categories=Network;FileTransfer;\n");
  entry.autostart = true;
  EXPECT_TRUE(desktopEntryText(entry).ends_with("X-GNOME-Autostart-enabled=true\n"));
}

}  // namespace
}  // namespace install
