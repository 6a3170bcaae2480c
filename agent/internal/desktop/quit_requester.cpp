/*
 * Turns a quit request into a shutdown: an atomic flag admits one request at a time, the in-flight
 * count decides whether to ask, and only an explicit no stops the shutdown.
 */
#include "agent/internal/desktop/quit_requester.h"

namespace desktop {

void QuitRequester::request(const std::string& source) {
  bool idle = false;
  if (!prompting_.compare_exchange_strong(idle, true)) return;
  // Clears the flag on each way out, the cancelled return included, so a later request can ask
  // again.
  struct ClearPrompting {
    std::atomic<bool>& prompting;
    ~ClearPrompting() { prompting.store(false); }
  } clear{prompting_};

  const int inFlight = inFlight_();
  if (inFlight > 0) {
    auto confirmed = confirm_("A transfer is still running. Quit Quorin Rededez anyway?",
                              "Transfers that are running or waiting in the queue will stop.", "Quit", "Cancel");
    if (!confirmed) {
      logger_.warn("Quorin Rededez could not show the quit confirmation; quitting anyway",
                   {{"source", source}, {"in_flight", inFlight}, {"error", confirmed.error()}});
    } else if (!*confirmed) {
      logger_.info("Quorin Rededez quit cancelled by the user", {{"source", source}, {"in_flight", inFlight}});
      return;
    }
  }
  logger_.info("Quorin Rededez quitting", {{"source", source}});
  shutdown_();
}

}  // namespace desktop
