/*
 * Waits for SIGINT and SIGTERM on its own thread and cancels the context on each.
 */
#include "agent/cmd/tamlo-connect/termination_signals.h"

#include <csignal>

namespace tamlo {

TerminationSignals::TerminationSignals(base::Context context)
    : context_(std::move(context)), signals_(io_, SIGINT, SIGTERM) {
  // Comes before the thread starts: run() returns at once when nothing is pending.
  arm();
  thread_ = std::thread([this] { io_.run(); });
}

TerminationSignals::~TerminationSignals() {
  io_.stop();
  thread_.join();
}

void TerminationSignals::arm() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    context_.cancel();
    // One async_wait reports one signal, so each needs a new wait.
    arm();
  });
}

}  // namespace tamlo
