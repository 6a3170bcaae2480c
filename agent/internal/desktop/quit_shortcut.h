#pragma once

// Which key presses are the quit shortcut, apart from any window.

namespace desktop {

// The Q key's hardware code under X11, where it sits whatever the layout.
inline constexpr unsigned kQKeycode = 24;

// Of Shift, Control, Alt and Super exactly Control is down (Caps Lock, Num Lock and the others
// do not count), and the key gives q in either case or, on a layout where it gives no Latin letter
// (Cyrillic, Greek), it is the Q key by position. `keyval` and `modifiers` are GDK's.
bool isQuitShortcut(unsigned keyval, unsigned hardwareKeycode, unsigned modifiers);

}  // namespace desktop
