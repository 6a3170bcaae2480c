#pragma once

// Whether the X server has an XEmbed system tray, where the indicator shows its icon when no
// StatusNotifierWatcher exists. The X11 headers stay in this file's .cpp: they define names
// (None, Bool, Window) that clash with the rest of the code.

namespace desktop {

// First thread, with the toolkit ready. False on a display other than X11.
bool xembedTrayPresent();

}  // namespace desktop
