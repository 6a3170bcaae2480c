#pragma once
// The dialogs the bridge puts in front of the user. The application's shell provides them: the
// system's own dialogs, shown by desktop tools, when it runs without windows, and its own when it
// has a desktop. Every call blocks its thread until the user answers; a cancel is never an error.

#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/nativedialog/dialog.h"

namespace connectbridge {

// What a file or folder picker answered: chosen is false when the user cancelled.
using DialogChoice = nativedialog::Choice;

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  virtual base::Result<DialogChoice> saveFile(const std::string& suggestedName, const std::string& startFolder) = 0;
  virtual base::Result<DialogChoice> chooseFile(const std::string& prompt, const std::string& startFolder) = 0;
  virtual base::Result<DialogChoice> chooseDirectory(const std::string& startFolder) = 0;
  // True exactly when the user pressed the confirm button.
  virtual base::Result<bool> confirm(const std::string& title, const std::string& message,
                                     const std::string& confirmLabel, const std::string& cancelLabel) = 0;
};

// Stands in when no shell gave dialogs: every call fails, saying so, and nothing is shown.
class NoDialogs final : public Dialogs {
 public:
  base::Result<DialogChoice> saveFile(const std::string&, const std::string&) override { return unavailable(); }
  base::Result<DialogChoice> chooseFile(const std::string&, const std::string&) override { return unavailable(); }
  base::Result<DialogChoice> chooseDirectory(const std::string&) override { return unavailable(); }
  base::Result<bool> confirm(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return unavailable();
  }

 private:
  static std::unexpected<base::Error> unavailable() { return base::fail("no dialog can be shown: Quorin Rededez runs without a shell"); }
};

}  // namespace connectbridge
