#pragma once

// Desktop entries (the freedesktop.org format): the launcher the desktop's menu lists and the
// autostart entry that starts the program at login. Both run the executable of the bundle.

#include <string>
#include <string_view>
#include <vector>

namespace install {

// A value of a string key: "\", line feed, tab and carriage return written as "\\", "\n", "\t"
// and "\r", a leading space as "\s".
std::string desktopEntryString(std::string_view value);

// The Exec key's value for a command line, before the string escaping above: each argument that
// holds a space, a quote or another character the format reserves is put in double quotes, with
// '"', '`', '$' and '\' inside escaped by a backslash; every '%' becomes "%%", since a single one
// starts a field code.
std::string desktopExecLine(const std::vector<std::string>& arguments);

struct DesktopEntry {
  std::string name;
  std::string comment;
  std::vector<std::string> command;  // the program and its arguments
  std::string icon;                  // an absolute path, or empty for none
  bool autostart = false;            // adds the keys an autostart entry carries
};

// The file's text: the group header, one key per line, a final line break.
std::string desktopEntryText(const DesktopEntry& entry);

// The line "Exec=..." exactly as desktopEntryText writes it for `command`.
std::string desktopExecKeyLine(const std::vector<std::string>& command);

}  // namespace install
