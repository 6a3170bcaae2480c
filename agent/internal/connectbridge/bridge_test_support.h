#pragma once

// What the bridge's tests share: a bridge with a clock the test moves and a log it can read, and
// requests served through the bridge's handler as a trusted page sends them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/json_value.h"
#include "agent/internal/connectbridge/bridge.h"
#include "agent/internal/connectbridge/memory_stores.h"
#include "agent/internal/connectlog/connectlog.h"

namespace connectbridge::testing {

inline constexpr std::string_view kTrustedOrigin = "https://portal.example.com";

using Headers = std::vector<std::pair<std::string, std::string>>;

// A wall clock that moves only when the test says so.
class ManualClock {
 public:
  base::Time now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
  }

 private:
  mutable std::mutex mu_;
  base::Time now_ = base::Time(std::chrono::system_clock::now());
};

// Keeps every log line.
class CapturedLog final : public connectlog::Writer {
 public:
  base::Result<std::size_t> write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct Answer {
  int status = 0;
  std::string body;
};

struct TestBridge {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
  std::shared_ptr<Bridge> bridge;

  explicit TestBridge(Options options = {}) {
    options.webOrigin = std::string(kTrustedOrigin);
    options.clock = [clock = clock] { return clock->now(); };
    options.logger = std::make_shared<connectlog::Logger>(log, std::make_shared<connectlog::LevelVar>());
    auto made = Bridge::New(std::move(options));
    EXPECT_TRUE(made);
    bridge = *made;
  }
  ~TestBridge() { bridge->Close(); }

  Answer serve(std::string method, std::string path, std::string body = "", Headers headers = {}) const {
    httpserver::Headers fields;
    fields.add("Origin", kTrustedOrigin);
    for (const auto& [name, value] : headers) fields.add(name, value);
    StringBody source(std::move(body));
    httpserver::Request request(std::move(method), std::move(path), std::move(fields), &source);
    httpserver::Response response;
    bridge->Handler()(request, response);
    return {response.status(), response.body()};
  }

  // A request about a transfer with its bearer token.
  Answer call(std::string method, const std::string& id, const std::string& tail, const std::string& token,
              std::string body = "", Headers headers = {}) const {
    headers.emplace_back("Authorization", "Bearer " + token);
    return serve(std::move(method), "/v1/transfers/" + id + tail, std::move(body), std::move(headers));
  }

  // A session with credentials that no agent will ever see: enough for the transfer's controls,
  // which refuse everything but cancel until bytes move. Answers the bootstrap's status (204).
  int bootstrapOffline(const std::string& id, const std::string& operation) const {
    directTransferAccess access;
    access.transferId = id;
    access.operation = operation;
    access.path = "docs/a.bin";
    access.token = "token";
    access.expiresAt = clock->now() + std::chrono::hours(1);
    access.agentId = "agent";
    access.agentDataPlaneAddress = "127.0.0.1:9";
    access.agentTlsName = "agent.local";
    access.certificatePem = access.privateKeyPem = access.agentCaCertificatePem = "pem";
    return serve("POST", "/v1/transfers/" + id + "/session", base::json::encode(access).value()).status;
  }

  std::shared_ptr<bridgeSession> session(const std::string& id) const {
    auto found = bridge->transfers().byID(id);
    return found ? *found : nullptr;
  }
  transferStatus status(const std::string& id) const {
    auto found = session(id);
    return found ? found->currentStatus() : transferStatus{};
  }
};

// {"error": message} or {"code": code, "error": message}, as the bridge writes them.
inline std::string errorBody(std::string_view message, std::string_view code = {}) {
  boost::json::object object;
  if (!code.empty()) object["code"] = code;
  object["error"] = message;
  return base::json::encode(object).value() + "\n";
}

}  // namespace connectbridge::testing
