#pragma once

// The reference storage agent as end-to-end tests use it: a process of its own on a free loopback
// port, with its own PKI and data folder, and its helper commands. For GoogleTest tests only.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

inline std::string storageAgentBinary() { return binDir() + "/tamlo-storage-agent"; }

// Runs a helper command of the agent to its end; its standard output.
inline std::string runAgentCommand(const std::vector<std::string>& arguments) {
  ChildProcess command(storageAgentBinary(), arguments);
  EXPECT_EQ(command.wait(std::chrono::seconds(30)), 0) << command.errors();
  return command.output();
}

// The whole file, or "<missing>".
inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The agent serving until the object goes. Its data folder sits one level below a folder of the
// test's own, so that a test can name a file outside it.
class StorageAgent {
 public:
  explicit StorageAgent(std::vector<std::string> faults = {}) : faults_(std::move(faults)) {
    runAgentCommand({"pki", "--out", pki_.path()});
    std::filesystem::create_directories(data());
    serve("127.0.0.1:0");
  }
  ~StorageAgent() {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(10));
  }
  StorageAgent(const StorageAgent&) = delete;
  StorageAgent& operator=(const StorageAgent&) = delete;

  const std::string& address() const { return address_; }
  std::string pki() const { return pki_.path(); }
  std::string data() const { return root_.path() + "/data"; }

  // Records a transfer's assignment; the session payload the portal hands the page.
  std::string assign(const std::string& id, const std::string& operation, const std::string& path,
                     std::int64_t chunkSize, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments = {"assign", "--data", data(), "--pki", pki(), "--address", address_,
                                          "--transfer-id", id, "--operation", operation, "--path", path,
                                          "--chunk-size", std::to_string(chunkSize)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runAgentCommand(arguments);
  }
  // Kills the agent without warning, as a crash or a pulled plug does, and starts it again on the
  // same address and data folder.
  void killAndRestart() {
    process_->signal(SIGKILL);
    process_->wait(std::chrono::seconds(10));
    serve(address_);
  }
  // The stored file's bytes, or "<missing>".
  std::string stored(const std::string& path) const { return readWhole(data() + "/" + path); }

 private:
  void serve(const std::string& listen) {
    std::vector<std::string> arguments = {"serve", "--listen", listen, "--pki", pki_.path(), "--data", data()};
    arguments.insert(arguments.end(), faults_.begin(), faults_.end());
    process_ = std::make_unique<ChildProcess>(storageAgentBinary(), arguments);
    if (!process_->waitForOutput("listening on ", std::chrono::seconds(10))) {
      ADD_FAILURE() << "agent did not start: " << process_->errors();
    }
    const std::string output = process_->output();
    const auto at = output.find("listening on ") + 13;
    address_ = output.substr(at, output.find('\n', at) - at);
  }

  std::vector<std::string> faults_;
  TempDir pki_;
  TempDir root_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
};

}  // namespace testsupport
