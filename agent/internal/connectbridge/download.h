#pragma once

// What the bridge keeps for downloads beyond their sessions: the folder chosen once per batch, and
// the count of run tasks that closing the bridge waits for.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace connectbridge {

// The batch's folder as its first member settled it.
struct batchDownloadResolution {
  std::string folder;
  bool cancelled = false;           // the user closed the folder picker
  std::optional<base::Error> err;  // the picker could not be shown
};

// One per batch id for the life of the process: the first member chooses, the others wait for
// ready and then take the same answer, a cancel or an error included.
struct batchDownloadEntry {
  base::Signal ready;  // closed once resolution is set
  batchDownloadResolution resolution;
  // The top folders this batch created in its chosen folder, by the name asked for; every member
  // and every restart of one writes into the same folder.
  std::mutex foldersMu;
  std::map<std::string, std::string, std::less<>> topFolders;  // guarded by foldersMu
};

// Run tasks are detached threads that hold the bridge alive; closing the bridge stops their
// sessions and then waits here for them to end, so that none outlives its caller's test or process.
class runTaskCounter {
 public:
  void started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void ended() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  // False when tasks still run after the limit: one may be held by a dialog the user has open.
  bool waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace connectbridge
