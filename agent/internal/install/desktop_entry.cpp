/*
 * Turns a launcher's name, command and icon into the text of a desktop entry. A command passes
 * through two layers: each argument is first quoted for the Exec key, and the joined line is then
 * escaped like any other string value. The plain fields need only the second layer.
 */
#include "agent/internal/install/desktop_entry.h"

namespace install {

namespace {

// The characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// The characters that must be escaped inside a quoted Exec argument.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

std::string execArgument(std::string_view argument) {
  std::string quoted;
  // An empty argument would vanish from the line, so it is written as a pair of quotes.
  if (argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos) {
    quoted += '"';
    for (const char c : argument) {
      if (kEscapedInQuotes.find(c) != std::string_view::npos) quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = argument;
  }
  std::string fieldSafe;
  // "%" alone does not call for quotes, so 50% becomes 50%% without them.
  for (const char c : quoted) {
    fieldSafe += c;
    if (c == '%') fieldSafe += '%';
  }
  return fieldSafe;
}

}  // namespace

std::string desktopEntryString(std::string_view value) {
  std::string escaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    switch (const char c = value[i]) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      // Only a space at the very start is escaped; later ones stay as they are.
      case ' ': escaped += i == 0 ? "\\s" : " "; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string desktopExecLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    // No argument gives empty text, so an empty line here means the first argument.
    if (!line.empty()) line += ' ';
    line += execArgument(argument);
  }
  return line;
}

std::string desktopExecKeyLine(const std::vector<std::string>& command) {
  // Backslashes double twice: the argument a\b is quoted as "a\\b" and ends up in the file as
  // "a\\\\b".
  return "Exec=" + desktopEntryString(desktopExecLine(command));
}

std::string desktopEntryText(const DesktopEntry& entry) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + desktopEntryString(entry.name) + "\n";
  if (!entry.comment.empty()) text += "Comment=" + desktopEntryString(entry.comment) + "\n";
  // A session skips an entry whose program is gone (a removed package leaves users' entries behind).
  if (!entry.command.empty()) text += "TryExec=" + desktopEntryString(entry.command.front()) + "\n";
  text += desktopExecKeyLine(entry.command) + "\n";
  if (!entry.icon.empty()) text += "Icon=" + desktopEntryString(entry.icon) + "\n";
  text += "Terminal=false\nCategories=Network;FileTransfer;\n";
  if (entry.autostart) text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace install
