/*
 * Runs isQuitShortcut over a table of key events built from GDK constants, so no window is needed;
 * the rows set presses that must quit beside near misses in modifier, letter or position.
 */
#include "agent/internal/desktop/quit_shortcut.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(QuitShortcut, ControlAndTheQKeyOnly) {
  // Differs from kQKeycode, so a row using it can quit only through its key value, never by
  // position.
  constexpr unsigned kW = 25;  // the key beside Q
  // With Caps Lock the lock bit is masked off, leaving Control alone, and GDK_KEY_Q lowers to q,
  // so the answer is true. The Greek row's semicolon is no Latin letter, so it passes on keycode
  // 24 instead.
  const struct {
    const char* what;
    unsigned keyval;
    unsigned keycode;
    unsigned modifiers;
    bool quits;
  } cases[] = {
      {"Control+Q", GDK_KEY_q, kQKeycode, GDK_CONTROL_MASK, true},
      {"Control+Q with Caps Lock", GDK_KEY_Q, kQKeycode, GDK_CONTROL_MASK | GDK_LOCK_MASK, true},
      {"Control+Q with Num Lock", GDK_KEY_q, kQKeycode, GDK_CONTROL_MASK | GDK_MOD2_MASK, true},
      {"Control+Q where a Latin layout puts q elsewhere", GDK_KEY_q, kW, GDK_CONTROL_MASK, true},
      {"Control+Shift+Q", GDK_KEY_Q, kQKeycode, GDK_CONTROL_MASK | GDK_SHIFT_MASK, false},
      {"Control+Shift+Q with Caps Lock", GDK_KEY_q, kQKeycode, GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_LOCK_MASK,
       false},
      {"Control+Alt+Q", GDK_KEY_q, kQKeycode, GDK_CONTROL_MASK | GDK_MOD1_MASK, false},
      {"Control+Super+Q", GDK_KEY_q, kQKeycode, GDK_CONTROL_MASK | GDK_MOD4_MASK, false},
      {"Q alone", GDK_KEY_q, kQKeycode, 0, false},
      {"Control+W", GDK_KEY_w, kW, GDK_CONTROL_MASK, false},
      {"Control+the Q key on a Cyrillic layout", GDK_KEY_Cyrillic_shorti, kQKeycode, GDK_CONTROL_MASK, true},
      {"Control+the Q key on a Greek layout", GDK_KEY_semicolon, kQKeycode, GDK_CONTROL_MASK, true},
      {"Control+Shift+the Q key on a Cyrillic layout", GDK_KEY_Cyrillic_SHORTI, kQKeycode,
       GDK_CONTROL_MASK | GDK_SHIFT_MASK, false},
      {"Control+another key on a Cyrillic layout", GDK_KEY_Cyrillic_tse, kW, GDK_CONTROL_MASK, false},
      // AZERTY has a at the Q position: that key is Control+A, select all.
      {"Control+A at the Q position", GDK_KEY_a, kQKeycode, GDK_CONTROL_MASK, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isQuitShortcut(c.keyval, c.keycode, c.modifiers), c.quits) << c.what;
  }
}

}  // namespace
}  // namespace desktop
