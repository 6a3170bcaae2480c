#pragma once

// What the GUI tests share: the toolkit made ready once on the test's thread, which then turns the
// first thread's event loop itself while it waits.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "agent/internal/desktop/web_window.h"
#include "tests/support/process.h"

namespace desktop::guitest {

inline bool toolkitReady() {
  static const bool ready = WebWindow::initialize();
  return ready;
}

// Turns the first thread's event loop until the condition holds; false after the bound.
inline bool pumpUntil(const std::function<bool()>& holds) {
  return testsupport::eventually([&] {
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    return holds();
  });
}

// What a script returns (as JSON text), or "script failed: ..." when it throws.
inline std::string runScript(WebWindow& window, const std::string& body) {
  std::optional<base::Result<std::string>> outcome;
  window.runAsyncScriptForTesting(body, [&](base::Result<std::string> result) { outcome = std::move(result); });
  if (!pumpUntil([&] { return outcome.has_value(); })) return "no answer";
  if (!*outcome) return "script failed: " + outcome->error().message();
  return **outcome;
}

}  // namespace desktop::guitest
