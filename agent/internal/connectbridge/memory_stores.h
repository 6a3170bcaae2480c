#pragma once

// Stand-ins for the bridge's stores and a request's body, held in memory, for the bridge's tests,
// benchmarks and fuzz targets (nothing here needs a test framework).

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "agent/internal/connectprefs/prefs.h"
#include "agent/internal/httpserver/message.h"

namespace connectbridge::testing {

// Settings held in memory and taken as they are (no bounds applied); a test can change them behind
// the bridge's back, as an edit of the file would.
class MemoryPreferences final : public connectprefs::Store {
 public:
  base::Result<connectprefs::Preferences> Load() override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  base::Status Save(const connectprefs::Preferences& settings) override {
    std::lock_guard lock(mu_);
    settings_ = settings;
    return {};
  }
  void queueing(bool enabled, std::int64_t limit) {
    std::lock_guard lock(mu_);
    settings_.queueingEnabled = enabled;
    settings_.maxConcurrentTransfers = limit;
  }

 private:
  std::mutex mu_;
  connectprefs::Preferences settings_;
};

// A request body as the server hands it over, refused past the limit like the server's.
class StringBody final : public httpserver::BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  base::Result<std::string> readAll(std::size_t limit) override {
    if (body_.size() > limit) {
      return base::fail(base::Error("http: request body too large").withKind(base::Kind::BodyTooLarge));
    }
    return std::move(body_);
  }

 private:
  std::string body_;
};

}  // namespace connectbridge::testing
