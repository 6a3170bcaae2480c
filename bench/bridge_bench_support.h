#pragma once

// What the benchmarks that drive the headless application share: the reference agent's commands
// and the resource usage of a running process.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace benchsupport {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline std::string agentBinary() { return testsupport::binDir() + "/tamlo-storage-agent"; }

// Runs a helper command of the agent to its end; its standard output.
inline std::string runAgent(const std::vector<std::string>& arguments) {
  testsupport::ChildProcess command(agentBinary(), arguments);
  if (command.wait(std::chrono::seconds(60)) != 0) fail("tamlo-storage-agent " + arguments[0] + ": " + command.errors());
  return command.output();
}

// The reference agent serving on a free loopback port with a PKI and data folder of its own, until
// the object goes.
class BenchAgent {
 public:
  BenchAgent() {
    runAgent({"pki", "--out", pki_.path()});
    process_ = std::make_unique<testsupport::ChildProcess>(
        agentBinary(),
        std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", "--pki", pki_.path(), "--data", data_.path()});
    if (!process_->waitForOutput("listening on ", std::chrono::seconds(10))) {
      fail("the agent did not start: " + process_->errors());
    }
    const std::string output = process_->output();
    const auto at = output.find("listening on ") + 13;
    address_ = output.substr(at, output.find('\n', at) - at);
  }
  ~BenchAgent() {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(10));
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;

  // Records a transfer's assignment; the session payload.
  std::string assign(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"assign", "--data", data_.path(), "--pki", pki_.path(), "--address", address_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runAgent(command);
  }
  const std::string& data() const { return data_.path(); }
  pid_t pid() const { return process_->pid(); }

 private:
  testsupport::TempDir pki_, data_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  std::string address_;
};

// CPU seconds and peak resident KiB of a running process, from /proc.
inline std::pair<double, long> processUsage(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  long peak = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
  }
  return {ticks / static_cast<double>(sysconf(_SC_CLK_TCK)), peak};
}

}  // namespace benchsupport
