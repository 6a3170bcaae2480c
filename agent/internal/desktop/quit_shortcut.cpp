#include "agent/internal/desktop/quit_shortcut.h"

#include <gdk/gdk.h>

namespace desktop {

bool isQuitShortcut(unsigned keyval, unsigned hardwareKeycode, unsigned modifiers) {
  // Under X11 Super arrives as MOD4; GDK's virtual SUPER, HYPER and META bits are counted too.
  constexpr unsigned kCounted = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_MOD4_MASK | GDK_SUPER_MASK |
                                GDK_HYPER_MASK | GDK_META_MASK;
  if ((modifiers & kCounted) != GDK_CONTROL_MASK) return false;
  const unsigned lower = gdk_keyval_to_lower(keyval);
  if (lower == GDK_KEY_q) return true;
  const bool latinLetter = lower >= GDK_KEY_a && lower <= GDK_KEY_z;
  return !latinLetter && hardwareKeycode == kQKeycode;
}

}  // namespace desktop
