/*
 * Answers the engine's transfer listing and preference reads from values a test has stored, and
 * counts both kinds of call. The other operations either do nothing or, where they can report an
 * error, return one. A mutex guards the stored values and the counters are atomic, so a test can
 * change the answers while the code it exercises reads them on another thread.
 */
#pragma once

// An engine for the desktop's tests: a transfer list and settings the test sets, and nothing else.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/connectbridge/engine.h"

namespace desktop::testing {

class FakeEngine final : public connectbridge::Engine {
 public:
  void setTransfers(std::vector<connectbridge::TransferSummary> rows) {
    std::lock_guard lock(mu_);
    rows_ = std::move(rows);
  }
  // Takes a whole Result, so a test can also make reading the preferences fail.
  void setPreferences(base::Result<connectprefs::Preferences> preferences) {
    std::lock_guard lock(mu_);
    preferences_ = std::move(preferences);
  }
  int listings() const { return listings_.load(); }
  int preferenceReads() const { return preferenceReads_.load(); }

  std::vector<connectbridge::TransferSummary> ListTransfers() override {
    // Counted before the rows are copied, so a test that sees the count rise cannot assume that
    // the listing has already returned.
    ++listings_;
    std::lock_guard lock(mu_);
    return rows_;
  }
  base::Result<connectprefs::Preferences> GetPreferences() const override {
    ++preferenceReads_;
    std::lock_guard lock(mu_);
    return preferences_;
  }

  base::Status CancelTransfer(const std::string&) override { return unused(); }
  base::Status PauseTransfer(const std::string&) override { return unused(); }
  base::Status ResumeTransfer(const std::string&) override { return unused(); }
  base::Status SetTransferSpeedLimit(const std::string&, std::int64_t) override { return unused(); }
  base::Status DeleteTransfer(const std::string&) override { return unused(); }
  void ClearHistory() override {}
  base::Result<connectbridge::DiskSpace> DownloadDiskSpace() override { return unused(); }
  base::Result<connectprefs::Preferences> SetPreferences(const connectprefs::Preferences&) override { return unused(); }
  base::Result<connectprefs::Preferences> UpdatePreferences(std::string_view) override { return unused(); }
  base::Result<std::string> ReadLog() override { return unused(); }
  base::Status ClearLog() override { return unused(); }
  void ShowWindow() override {}

 private:
  // The bare error converts to base::Status and to each base::Result used here, so one helper
  // serves all the refused calls.
  static std::unexpected<base::Error> unused() { return base::fail("not offered by the fake engine"); }

  // Mutable, like the read counter, because GetPreferences() is const and still has to lock and
  // count.
  mutable std::mutex mu_;
  std::vector<connectbridge::TransferSummary> rows_;
  base::Result<connectprefs::Preferences> preferences_ = connectprefs::Default();
  std::atomic<int> listings_{0};
  mutable std::atomic<int> preferenceReads_{0};
};

// Sets just these three fields; a test that depends on another one must fill it in itself.
inline connectbridge::TransferSummary row(std::string id, std::string state, std::string operation = "upload") {
  connectbridge::TransferSummary summary;
  summary.transferId = std::move(id);
  summary.state = std::move(state);
  summary.operation = std::move(operation);
  return summary;
}

}  // namespace desktop::testing
