#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Waits, within a bound of 20 seconds, until the condition holds; whether it did.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A child process whose standard output and error go to files, for end-to-end tests.
class ChildProcess {
 public:
  // Starts program with arguments; env entries are set on top of this process's environment
  // (an empty value unsets the variable).
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status, or nothing when the process did not end in time. A process killed by a
  // signal gives 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int number);
  pid_t pid() const { return pid_; }

  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  // Waits until standard output contains text; false when the limit passes first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

// The folder of the built programs (set by the test runner), e.g. build/bin.
std::string binDir();
// A port on 127.0.0.1 that nothing listens on right now.
int freePort();
// A new empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
