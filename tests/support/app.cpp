/*
 * Starts the application as a child process for one test and ends it again. The constructor
 * returns only after the listening record has appeared, so callers may connect at once, and it
 * throws with the collected output otherwise. An orderly end and the destructor share the same
 * SIGTERM path.
 */
#include "tests/support/app.h"

#include <signal.h>

#include <stdexcept>
#include <utility>

namespace testsupport {

using namespace std::chrono_literals;

std::map<std::string, std::string> isolatedEnvironment(const std::string& home) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", ""},
          {"XDG_DATA_HOME", ""},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"TAMLO_CONNECT_LISTEN", ""},
          {"TAMLO_CONNECT_WEB_ORIGIN", ""},
          {"TAMLO_CONNECT_WEB_ORIGIN_SUFFIXES", ""}};
}

RunningApp::RunningApp(std::vector<std::string> extraArguments, std::map<std::string, std::string> extraEnvironment,
                       std::string home)
    : home_(std::move(home)), port_(freePort()) {
  // ownHome_ stays empty when the caller names a home, so this object then owns no folder.
  if (home_.empty()) home_ = ownHome_.emplace().path();
  std::vector<std::string> arguments = {"--headless", "--listen", "127.0.0.1:" + std::to_string(port_),
                                        "--web-origin", kPortalOrigin};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  auto environment = isolatedEnvironment(home_);
  // Applied last, so a test's own variables win over the isolated ones.
  for (auto& [name, value] : extraEnvironment) environment[name] = value;
  process_ = std::make_unique<ChildProcess>(binDir() + "/tamlo-connect", arguments, environment);
  if (!process_->waitForOutput("Quorin Rededez is listening", 10s)) {
    throw std::runtime_error("the application did not start: " + process_->output() + process_->errors());
  }
}

RunningApp::~RunningApp() { stop(); }

std::optional<int> RunningApp::stop() {
  process_->signal(SIGTERM);
  return process_->wait(10s);
}

void RunningApp::kill() {
  process_->signal(SIGKILL);
  // Waiting here lets a test start the next copy on the same home without the two overlapping.
  process_->wait(10s);
}

}  // namespace testsupport
