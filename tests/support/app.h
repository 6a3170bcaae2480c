#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

inline constexpr const char* kPortalOrigin = "https://portal.example.com";

// The environment of a copy of the application that sees nothing of the developer's machine: its
// own HOME, no display, none of the application's variables.
std::map<std::string, std::string> isolatedEnvironment(const std::string& home);

// A running headless copy of the application on a free loopback port, trusting kPortalOrigin.
class RunningApp {
 public:
  // An empty home gives the copy a temporary HOME of its own; copies started one after another
  // on the same home see each other's files.
  explicit RunningApp(std::vector<std::string> extraArguments = {},
                      std::map<std::string, std::string> extraEnvironment = {}, std::string home = "");
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  int port() const { return port_; }
  const std::string& home() const { return home_; }
  // The application's own folder under HOME.
  std::string configDir() const { return home_ + "/.config/TamloConnect"; }
  ChildProcess& process() { return *process_; }
  // Ends the copy with SIGTERM; its exit status.
  std::optional<int> stop();
  // Ends the copy at once with SIGKILL, as a crash or a power cut would.
  void kill();

 private:
  std::optional<TempDir> ownHome_;
  std::string home_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
