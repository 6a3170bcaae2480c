// The macOS dialogs: one AppleScript each, run by `osascript`. Plain child processes, so this
// builds and is tested on every platform.

#include <fmt/format.h>

#include "agent/internal/base/strings.h"
#include "agent/internal/nativedialog/dialog.h"
#include "agent/internal/nativedialog/dialog_common.h"
#include "agent/internal/base/process.h"

namespace nativedialog {

std::string appleScriptString(std::string_view text) {
  std::string literal;
  literal.reserve(text.size() + 2);
  literal += '"';
  for (char c : text) {
    // One pass that escapes each backslash and quote once, as doubling the backslashes first
    // and then escaping the quotes would.
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  literal += '"';
  return literal;
}

namespace osascript {

namespace {

// AppleScript's "User canceled." error number, in osascript's standard error.
constexpr std::string_view kUserCanceled = "-128";

base::ProcessRun runScript(std::string script) {
  return base::runProcess("osascript", {"-e", std::move(script)});
}

bool userCanceled(const base::ProcessRun& run) {
  return run.error && run.err.find(kUserCanceled) != std::string::npos;
}

base::Result<Choice> choose(std::string_view what, std::string script) {
  base::ProcessRun run = runScript(std::move(script));
  if (userCanceled(run)) return Choice{};
  if (run.error) return base::fail(dialogError(what, run));
  return choiceFromOutput(run.out);
}

}  // namespace

base::Result<Choice> SaveFile(std::string_view name, std::string_view folder) {
  return choose(kSaveDialog,
                fmt::format("POSIX path of (choose file name with prompt \"Save file as\" default "
                            "name {} default location (POSIX file {}))",
                            appleScriptString(name), appleScriptString(folder)));
}

base::Result<Choice> ChooseFile(std::string_view prompt, std::string_view folder) {
  return choose(kOpenFileDialog,
                fmt::format("POSIX path of (choose file with prompt {} default location (POSIX "
                            "file {}))",
                            appleScriptString(prompt), appleScriptString(folder)));
}

base::Result<Choice> ChooseDirectory(std::string_view folder) {
  return choose(kFolderDialog,
                fmt::format("POSIX path of (choose folder with prompt \"Choose a download "
                            "folder\" default location (POSIX file {}))",
                            appleScriptString(folder)));
}

base::Result<bool> Confirm(std::string_view title, std::string_view message,
                           std::string_view confirmLabel, std::string_view cancelLabel) {
  // Cancel first so that the confirm button is the rightmost; it is also the default (Return),
  // the cancel button answers Escape. Giving up after 120 seconds returns an empty name.
  const std::string confirm = appleScriptString(confirmLabel);
  const std::string cancel = appleScriptString(cancelLabel);
  base::ProcessRun run = runScript(fmt::format(
      "button returned of (display alert {} message {} as warning buttons {{{}, {}}} default "
      "button {} cancel button {} giving up after 120)",
      appleScriptString(title), appleScriptString(message), cancel, confirm, confirm, cancel));
  if (userCanceled(run)) return false;
  if (run.error) return base::fail(dialogError(kConfirmationDialog, run));
  return base::trimSpace(run.out) == confirmLabel;
}

base::Status RevealInFileManager(std::string_view path) {
  base::ProcessRun run =
      base::runProcess("open", {"-R", std::string(path)}, base::ProcessOutput::Discard);
  if (run.error) return base::failWrap("could not open Finder", *run.error);
  return {};
}

}  // namespace osascript
}  // namespace nativedialog
