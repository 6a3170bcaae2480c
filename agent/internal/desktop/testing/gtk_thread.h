#pragma once

// The toolkit for the desktop's D-Bus tests: a thread of its own becomes the first thread, makes
// the toolkit ready and runs its main loop for the rest of the test program, as the application's
// first thread does.

#include <functional>

namespace desktop::testing {

// Runs `work` on the toolkit's thread and waits for it. Fails the test program at once when the
// toolkit cannot start (no display).
void onToolkitThread(const std::function<void()>& work);

// Whether the calling thread is the toolkit's.
bool isToolkitThread();

}  // namespace desktop::testing
