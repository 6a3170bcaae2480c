// The Linux dialogs: `zenity` (GTK), and the reveal through the desktop's file manager. Every
// text goes in as its own argument ("--title=" + text), so nothing in it can become another
// option or reach a shell.

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/nativedialog/dialog.h"
#include "agent/internal/nativedialog/dialog_common.h"
#include "agent/internal/base/process.h"

namespace nativedialog::zenity {

namespace {

// zenity's exit statuses besides 0 (OK).
constexpr int kExitCancel = 1;   // Cancel, Escape or closing the window
constexpr int kExitTimeout = 5;  // --timeout ran out

std::string option(std::string_view name, std::string_view value) {
  return fmt::format("--{}={}", name, value);
}

// "<folder>/<name>"; name alone without a folder.
std::string joinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// zenity starts inside a folder given with a trailing slash, and on the given name otherwise.
// An empty --filename would crash zenity 3, so there is none without a path.
void addFilename(std::vector<std::string>& arguments, std::string_view folder,
                 std::string_view name) {
  std::string path = joinPath(folder, name);
  if (!path.empty()) arguments.push_back(option("filename", path));
}

// The yes-or-no question as zenity 3.x takes it; kept in one place should a zenity release
// rename an option. --no-markup shows a site name with "<" or "&" as the text it is.
std::vector<std::string> questionArguments(std::string_view title, std::string_view message,
                                           std::string_view confirmLabel,
                                           std::string_view cancelLabel) {
  return {
      "--question",
      option("title", title),
      option("text", message),
      option("ok-label", confirmLabel),
      option("cancel-label", cancelLabel),
      "--timeout=120",
      "--no-markup",
      "--icon-name=dialog-warning",
  };
}

base::Result<Choice> choose(std::string_view what, const std::vector<std::string>& arguments) {
  base::ProcessRun run = base::runProcess("zenity", arguments);
  if (run.exitStatus == kExitCancel) return Choice{};
  if (run.error) return base::fail(dialogError(what, run));
  return choiceFromOutput(run.out);
}

// "file://" and the path with every byte that may not stand in a URI path percent-encoded.
std::string fileURI(std::string_view path) {
  constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + path.size() * 3);
  for (unsigned char c : path) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9');
    if (alphanumeric || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

// A GVariant text array of one string: "['<text>']" with quotes and backslashes escaped.
std::string gvariantStringList(std::string_view text) {
  std::string list = "['";
  for (char c : text) {
    if (c == '\'' || c == '\\') list += '\\';
    list += c;
  }
  list += "']";
  return list;
}

std::vector<std::string> showItemsArguments(const std::string& path) {
  return {
      "call",
      "--session",
      "--dest",
      "org.freedesktop.FileManager1",
      "--object-path",
      "/org/freedesktop/FileManager1",
      "--method",
      "org.freedesktop.FileManager1.ShowItems",
      gvariantStringList(fileURI(path)),
      "\"\"",  // the startup notification id, empty (GVariant text like the list)
  };
}

std::string absolutePath(std::string_view path) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ignored);
  return absolute.empty() ? std::string(path) : absolute.string();
}

// The folder to open when the file manager cannot select the item: the path itself when it is
// a folder, else the folder holding it.
std::string folderToOpen(const std::string& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) return path;
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "/" : parent;
}

}  // namespace

base::Result<Choice> SaveFile(std::string_view name, std::string_view folder) {
  // No --confirm-overwrite: a finished download replaces the file anyway.
  std::vector<std::string> arguments{"--file-selection", "--save", "--title=Save file as"};
  addFilename(arguments, folder, name);
  return choose(kSaveDialog, arguments);
}

base::Result<Choice> ChooseFile(std::string_view prompt, std::string_view folder) {
  std::vector<std::string> arguments{"--file-selection", option("title", prompt)};
  addFilename(arguments, folder, "");
  return choose(kOpenFileDialog, arguments);
}

base::Result<Choice> ChooseDirectory(std::string_view folder) {
  std::vector<std::string> arguments{"--file-selection", "--directory",
                                     "--title=Choose a download folder"};
  addFilename(arguments, folder, "");
  return choose(kFolderDialog, arguments);
}

base::Result<bool> Confirm(std::string_view title, std::string_view message,
                           std::string_view confirmLabel, std::string_view cancelLabel) {
  base::ProcessRun run =
      base::runProcess("zenity", questionArguments(title, message, confirmLabel, cancelLabel));
  if (run.exitStatus == 0) return true;
  if (run.exitStatus == kExitCancel || run.exitStatus == kExitTimeout) return false;
  return base::fail(dialogError(kConfirmationDialog, run));
}

base::Status RevealInFileManager(std::string_view path) {
  // Output is discarded: a file manager started on our behalf would otherwise keep the pipes,
  // and this call, open for as long as it runs.
  const std::string absolute = absolutePath(path);
  base::ProcessRun shown =
      base::runProcess("gdbus", showItemsArguments(absolute), base::ProcessOutput::Discard);
  if (!shown.error) return {};
  base::ProcessRun opened =
      base::runProcess("xdg-open", {folderToOpen(absolute)}, base::ProcessOutput::Discard);
  if (opened.error) return base::failWrap("could not open the file manager", *opened.error);
  return {};
}

}  // namespace nativedialog::zenity
