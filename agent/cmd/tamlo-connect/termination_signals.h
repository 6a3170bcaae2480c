#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <thread>

#include "agent/internal/base/context.h"

namespace tamlo {

// Cancels the application context on SIGINT or SIGTERM. While it lives, later signals only
// repeat that; destroying it gives signal handling back to the system.
class TerminationSignals {
 public:
  explicit TerminationSignals(base::Context context);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void arm();

  base::Context context_;
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::thread thread_;
};

}  // namespace tamlo
