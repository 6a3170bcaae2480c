#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

// The system's own dialogs (save, open, folder, yes-or-no) and the file manager's reveal, each
// shown by running a desktop tool as a child process. A call blocks the calling thread until the
// user answers; several may be open at once from different threads; no lock is held. A cancel is
// never an error: it is "not chosen" or "not confirmed".
namespace nativedialog {

// What a chooser returns. chosen is false, with an empty path, when the user cancelled or the
// tool gave no path.
struct Choice {
  std::string path;
  bool chosen = false;

  bool operator==(const Choice&) const = default;
};

// The backend of the platform this is built for: osascript on macOS, zenity elsewhere.
base::Result<Choice> SaveFile(std::string_view name, std::string_view folder);
base::Result<Choice> ChooseFile(std::string_view prompt, std::string_view folder);
base::Result<Choice> ChooseDirectory(std::string_view folder);
// True exactly when the user pressed the confirm button. The dialog gives up by itself after
// 120 seconds, which counts as not confirmed.
base::Result<bool> Confirm(std::string_view title, std::string_view message,
                           std::string_view confirmLabel, std::string_view cancelLabel);
base::Status RevealInFileManager(std::string_view path);

// macOS: AppleScript through `osascript`, reveal through `open -R`.
namespace osascript {
base::Result<Choice> SaveFile(std::string_view name, std::string_view folder);
base::Result<Choice> ChooseFile(std::string_view prompt, std::string_view folder);
base::Result<Choice> ChooseDirectory(std::string_view folder);
base::Result<bool> Confirm(std::string_view title, std::string_view message,
                           std::string_view confirmLabel, std::string_view cancelLabel);
base::Status RevealInFileManager(std::string_view path);
}  // namespace osascript

// Linux: `zenity`; reveal through the desktop file manager's D-Bus interface (`gdbus`), else
// `xdg-open` on the folder.
namespace zenity {
base::Result<Choice> SaveFile(std::string_view name, std::string_view folder);
base::Result<Choice> ChooseFile(std::string_view prompt, std::string_view folder);
base::Result<Choice> ChooseDirectory(std::string_view folder);
base::Result<bool> Confirm(std::string_view title, std::string_view message,
                           std::string_view confirmLabel, std::string_view cancelLabel);
base::Status RevealInFileManager(std::string_view path);
}  // namespace zenity

// An AppleScript string literal of text: backslashes doubled, then double quotes escaped, all in
// double quotes. Line breaks stay as they are.
std::string appleScriptString(std::string_view text);

}  // namespace nativedialog
