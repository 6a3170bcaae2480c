#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/cmd/tamlo-connect/flags.h"
#include "agent/cmd/tamlo-connect/startup.h"

int main(int argc, char** argv) {
  // A closed standard output or a vanished client must end a write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto parsed = tamlo::parseFlags("tamlo-connect", arguments);
  if (parsed.exit) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitStatus;
  }
  if (auto status = tamlo::run(parsed.flags); !status) {
    std::fputs(tamlo::stopRecord(status.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
