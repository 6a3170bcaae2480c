#pragma once

// For the update tests: a real HTTP server on loopback that serves what a test puts at each path
// and counts the requests for each, a temporary folder for downloads, and the SHA-256 of test files.

#include <gnutls/crypto.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/httpserver/listener.h"
#include "agent/internal/httpserver/server.h"
#include "tests/support/process.h"

namespace install {

class UpdateTestServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // sent as Location when not empty
  };

  UpdateTestServer()
      : server_([this](httpserver::Request& request, httpserver::Response& response) { answer(request, response); }) {
    auto listener = httpserver::Listener::open("127.0.0.1", "0");
    port_ = listener.value().port();
    thread_ =
        std::thread([this, listener = std::move(*listener)]() mutable { (void)server_.serve(std::move(listener)); });
  }
  ~UpdateTestServer() {
    (void)server_.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    thread_.join();
  }
  UpdateTestServer(const UpdateTestServer&) = delete;
  UpdateTestServer& operator=(const UpdateTestServer&) = delete;

  void put(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  // Answers a GET of `from` with a redirect to `to`.
  void redirect(const std::string& from, const std::string& to) { put(from, {.status = 302, .location = to}); }

  // Requests for the path so far, answered or not.
  int requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
  }

  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void answer(httpserver::Request& request, httpserver::Response& response) {
    std::lock_guard lock(mu_);
    ++requests_[request.path()];
    const auto it = answers_.find(request.path());
    if (it == answers_.end() || request.method() != "GET") {
      response.writeHeader(404);
      return;
    }
    if (!it->second.location.empty()) response.header().set("Location", it->second.location);
    response.writeHeader(it->second.status);
    response.write(it->second.body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> requests_;
  httpserver::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Points TMPDIR, where downloads go, at a new empty folder while it lives.
class TempFolderForDownloads {
 public:
  TempFolderForDownloads() {
    if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
    use(folder_.path());
  }
  ~TempFolderForDownloads() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempFolderForDownloads(const TempFolderForDownloads&) = delete;
  TempFolderForDownloads& operator=(const TempFolderForDownloads&) = delete;

  const std::string& path() const { return folder_.path(); }
  // Points TMPDIR elsewhere until this object goes.
  void use(const std::string& folder) { ::setenv("TMPDIR", folder.c_str(), 1); }

 private:
  testsupport::TempDir folder_;  // made before TMPDIR changes
  std::optional<std::string> previous_;
};

// The names of the folder's entries.
inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
inline std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data());
  std::string hex;
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace install
