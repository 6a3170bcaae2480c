/*
 * Runs GTK on one detached thread, started by the first caller, and passes it work as idle
 * callbacks that the caller waits for, so a call from the toolkit thread itself would never
 * return.
 */
#include "agent/internal/desktop/testing/gtk_thread.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace desktop::testing {
namespace {

std::thread::id toolkitThread;

void start() {
  std::promise<void> ready;
  std::thread([&ready] {
    toolkitThread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "the toolkit cannot start: no display\n");
      std::abort();
    }
    // Released before the loop runs: work queued in between stays pending until gtk_main picks it
    // up.
    ready.set_value();
    gtk_main();
  }).detach();  // runs until the test program exits
  ready.get_future().wait();
}

}  // namespace

void onToolkitThread(const std::function<void()>& work) {
  static std::once_flag started;
  std::call_once(started, start);
  std::promise<void> done;
  // References are enough, as the caller's frame stays in place until the work has run.
  struct Call {
    const std::function<void()>& work;
    std::promise<void>& done;
  } call{work, done};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->work();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  done.get_future().wait();
}

bool isToolkitThread() { return std::this_thread::get_id() == toolkitThread; }

}  // namespace desktop::testing
