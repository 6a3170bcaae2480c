#pragma once

// Downloads as end-to-end tests drive them: the reference agent serving files in 64 KiB chunks,
// and one download as a portal page runs it over the bridge. For GoogleTest tests only.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/http.h"
#include "tests/support/storage_agent.h"

namespace testsupport {

inline constexpr std::int64_t kDownloadChunkSize = 65536;

class DownloadAgent : public StorageAgent {
 public:
  using StorageAgent::StorageAgent;

  void put(const std::string& path, const std::string& bytes) const { writeWhole(data() + "/" + path, bytes); }
  std::string assign(const std::string& id, const std::string& path, const std::vector<std::string>& extra = {}) const {
    return StorageAgent::assign(id, "download", path, kDownloadChunkSize, extra);
  }
  // An agent that serves a path the portal would never assign.
  void tamperAssignedPath(const std::string& id, const std::string& path) const {
    const std::string file = data() + "/.tamlo-agent/assignments/" + id + ".json";
    boost::json::value assignment = boost::json::parse(readWhole(file));
    assignment.as_object()["path"] = path;
    writeWhole(file, boost::json::serialize(assignment));
  }
};

// A text field of a status, "<absent>" when it is left out.
inline std::string textOf(const boost::json::object& status, const char* key) {
  const auto* value = status.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<absent>";
}

// One download as the page drives it: the session is posted on construction.
class DownloadPage {
 public:
  DownloadPage(int port, const std::string& payload)
      : port_(port),
        id_(boost::json::parse(payload).at("transferId").as_string().c_str()),
        token_(boost::json::parse(payload).at("token").as_string().c_str()) {
    EXPECT_EQ(send("POST", "/session", payload, false).status, 204);
  }

  HttpAnswer start() const { return send("POST", "/start", ""); }
  boost::json::object status() const {
    const auto answer = send("GET", "/status", "");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? boost::json::parse(answer.body).as_object() : boost::json::object{};
  }
  // Waits until the status leaves the states before `state`, or the run ends; that status.
  boost::json::object reached(std::string_view state) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto now = status();
      const std::string current = textOf(now, "state");
      if (current == state || current == "completed" || current == "failed" || current == "cancelled") return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << id_ << " did not reach " << state;
    return {};
  }
  // Waits for the run's final status.
  boost::json::object finished() const { return reached("completed"); }
  // Starts the download and waits for its final status.
  boost::json::object run() const {
    const auto started = start();
    EXPECT_EQ(started.status, 202) << started.body;
    return finished();
  }

 private:
  HttpAnswer send(const std::string& method, const std::string& tail, const std::string& body,
                  bool withToken = true) const {
    auto answer = transferRequest(port_, id_, withToken ? token_ : "", method, tail, body);
    EXPECT_TRUE(answer) << method << " " << tail;
    return answer ? *answer : HttpAnswer{};
  }

  int port_;
  std::string id_;
  std::string token_;
};

}  // namespace testsupport
