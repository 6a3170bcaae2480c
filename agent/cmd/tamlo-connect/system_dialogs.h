/*
 * Connects the bridge's dialog interface to the native dialog functions. Each override passes its
 * arguments straight through and returns the result unchanged, errors included, and the class
 * keeps no state between calls.
 */
#pragma once

#include "agent/internal/connectbridge/dialogs.h"
#include "agent/internal/nativedialog/dialog.h"

namespace tamlo {

// The system's own dialogs, shown by desktop tools (zenity, osascript), for every shell.
class SystemDialogs final : public connectbridge::Dialogs {
 public:
  base::Result<connectbridge::DialogChoice> saveFile(const std::string& name, const std::string& folder) override {
    return nativedialog::SaveFile(name, folder);
  }
  base::Result<connectbridge::DialogChoice> chooseFile(const std::string& prompt, const std::string& folder) override {
    return nativedialog::ChooseFile(prompt, folder);
  }
  base::Result<connectbridge::DialogChoice> chooseDirectory(const std::string& folder) override {
    return nativedialog::ChooseDirectory(folder);
  }
  // All four parameters are strings, so swapping the two labels would still compile; keep them in
  // this order.
  base::Result<bool> confirm(const std::string& title, const std::string& message, const std::string& confirmLabel,
                             const std::string& cancelLabel) override {
    return nativedialog::Confirm(title, message, confirmLabel, cancelLabel);
  }
};

}  // namespace tamlo
