#pragma once

// The fixture of upload tests: the reference storage agent on loopback, in this process, with a
// data folder of its own, and a bridge with a clock the test moves.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/connectbridge/bridge_test_support.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/session_payload.h"

namespace connectbridge::testing {

using namespace std::chrono_literals;

inline constexpr std::int64_t kUploadChunkSize = 4096;

using testsupport::eventually;

class AgentUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testpki::writeTestPKI(pki_.path())); }

  void TearDown() override {
    bridge_.reset();
    if (agent_) agent_->close();
    agent_.reset();
  }

  // A fresh agent with an empty data folder, and a fresh bridge.
  void start(storageagent::FaultSwitches faults = {}, std::chrono::milliseconds dialPause = 1ms,
             Options options = {}) {
    TearDown();
    data_.emplace();
    {
      std::lock_guard lock(logMu_);
      agentLog_.clear();
    }
    auto agent = storageagent::AgentServer::start({.listenAddress = "127.0.0.1:0",
                                                  .pkiDir = pki_.path(),
                                                  .dataDir = data_->path(),
                                                  .faults = faults,
                                                  .log = [this](std::string_view line) {
                                                    std::lock_guard lock(logMu_);
                                                    agentLog_.append(line).append("\n");
                                                  }});
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
    options.dialRetryPause = dialPause;
    bridge_.emplace(std::move(options));
  }

  const TestBridge& t() const { return *bridge_; }

  // Assigns the transfer at this agent and bootstraps it at the bridge, with `edit` applied to the
  // payload first; the payload as posted (empty when the agent refused the assignment).
  std::optional<transfer::directTransferAccess> bootstrapWith(
      storageagent::AssignRequest request,
      const std::function<void(transfer::directTransferAccess&)>& edit = {}) {
    request.dataDir = data_->path();
    request.pkiDir = pki_.path();
    request.address = agent_->address();
    auto payload = storageagent::assign(request, std::chrono::system_clock::now());
    EXPECT_TRUE(payload) << payload.error().message();
    if (!payload) return std::nullopt;
    if (edit) edit(*payload);
    const auto answer =
        t().serve("POST", "/v1/transfers/" + request.transferId + "/session", base::json::encode(*payload).value());
    EXPECT_EQ(answer.status, 204) << answer.body;
    return std::move(*payload);
  }

  // An upload, or a folder upload that may name its file count and size; its token.
  std::string bootstrap(const std::string& id, const std::string& path, bool folder = false,
                        std::int64_t folderFiles = 0, std::int64_t folderTotalBytes = 0) {
    auto payload = bootstrapWith({.transferId = id,
                                  .operation = "upload",
                                  .path = path,
                                  .chunkSizeBytes = kUploadChunkSize,
                                  .folderScoped = folder,
                                  .folderFiles = folderFiles,
                                  .folderTotalBytes = folderTotalBytes});
    return payload ? payload->token : "";
  }

  // A transfer of either operation; its token.
  std::string bootstrapAs(const std::string& id, const std::string& operation, const std::string& path,
                          std::int64_t chunkSize = kUploadChunkSize) {
    auto payload = bootstrapWith({.transferId = id, .operation = operation, .path = path, .chunkSizeBytes = chunkSize});
    return payload ? payload->token : "";
  }

  // A file the agent holds, ready to be downloaded.
  void storeAtAgent(const std::string& path, const std::string& bytes) const {
    const std::string file = storageagent::DataFolder(data_->path()).fileFor(path);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

  void forgetAssignment(const std::string& id) {
    ASSERT_EQ(::unlink((storageagent::DataFolder(data_->path()).assignmentsDir() + "/" + id + ".json").c_str()), 0);
  }

  // How many hellos the agent refused for lack of an assignment.
  int notReadyRefusals() const {
    std::lock_guard lock(logMu_);
    int count = 0;
    for (std::size_t at = 0; (at = agentLog_.find("assignment is not ready", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  std::string stored(const std::string& path) const {
    auto text = base::readFile(storageagent::DataFolder(data_->path()).fileFor(path));
    return text ? *text : "<missing>";
  }

  testsupport::TempDir pki_;
  std::optional<testsupport::TempDir> data_;
  mutable std::mutex logMu_;
  std::string agentLog_;
  std::unique_ptr<storageagent::AgentServer> agent_;
  std::optional<TestBridge> bridge_;
};

}  // namespace connectbridge::testing
