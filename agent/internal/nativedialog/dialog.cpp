/*
 * Hands each dialog call to one backend, picked at compile time through the namespace alias below,
 * and returns its result unchanged. Both backends are declared under their own names in the
 * header, so tests can call either directly; each needs all five functions with these signatures.
 */
#include "agent/internal/nativedialog/dialog.h"

namespace nativedialog {

#if defined(__APPLE__)
namespace platform = osascript;
#else
namespace platform = zenity;
#endif

base::Result<Choice> SaveFile(std::string_view name, std::string_view folder) {
  return platform::SaveFile(name, folder);
}

base::Result<Choice> ChooseFile(std::string_view prompt, std::string_view folder) {
  return platform::ChooseFile(prompt, folder);
}

base::Result<Choice> ChooseDirectory(std::string_view folder) {
  return platform::ChooseDirectory(folder);
}

base::Result<bool> Confirm(std::string_view title, std::string_view message,
                           std::string_view confirmLabel, std::string_view cancelLabel) {
  return platform::Confirm(title, message, confirmLabel, cancelLabel);
}

base::Status RevealInFileManager(std::string_view path) {
  return platform::RevealInFileManager(path);
}

}  // namespace nativedialog
