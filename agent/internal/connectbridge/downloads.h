#pragma once

// Downloads to disk: a page starts a bootstrapped download, and from then on the engine does the
// rest by itself on a run task (download.cpp), placing the file where the user wants it
// (batch_download.cpp).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/internal/connectbridge/answer.h"
#include "agent/internal/connectbridge/download_placement.h"
#include "agent/internal/connectbridge/engine_core.h"
#include "agent/internal/connectbridge/retry.h"
#include "agent/internal/connectbridge/transfer_runs.h"
#include "agent/internal/connectbridge/transfer_sessions.h"

namespace connectbridge {

class Downloads {
 public:
  Downloads(EngineCore& core, TransferRuns& runs) : core_(core), runs_(runs) {}

  // 202 with the status the start left; see TransferRuns::start.
  Answer start(const TransferCall& call);

 private:
  // A run task drives one started download through its attempts.
  void run(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run);
  AttemptOutcome<transferStatus> attempt(const std::string& id, bridgeSession& session, int attempt, int maxAttempts);
  base::Result<std::shared_ptr<transfer::ConnectDownloadSession>> dialWithRetries(
      const base::Context& ctx, const transfer::ConnectCredentials& creds);
  // The transfer's own download limiter, then the engine-wide one; false when stop closed first.
  bool waitForBandwidth(bridgeSession& session, std::int64_t bytes, const base::Signal& stop);

  // An empty destination without error: the user closed the Save As dialog or the folder picker.
  // The destination is held for the transfer `id` in the download names until its run ends.
  base::Result<DownloadPlacement> resolveDestination(const std::string& id, std::string_view name,
                                                     std::string_view manifestPath, std::string_view folderRoot,
                                                     const transferBatch& batch, const base::Signal& stop);
  // Claims free names for the transfer `id` (download_names.h).
  NameClaim nameClaimFor(const std::string& id);
  // One member of a folder download in the batch's own top folder, created by its first member;
  // without a folder root, a free name in the chosen folder.
  base::Result<DownloadPlacement> placeBatchMember(const std::string& id, const std::string& batchID,
                                                   const std::string& folder, std::string_view manifestPath,
                                                   std::string_view folderRoot, std::string_view name);
  // The batch's folder, chosen once per batch id; a member stopped while it waits gets an error.
  batchDownloadResolution resolveBatchFolder(const transferBatch& batch, const connectprefs::Preferences& settings,
                                             const base::Signal& stop);

  EngineCore& core_;
  TransferRuns& runs_;
  // The folders chosen per batch, kept for the life of the process.
  std::mutex batchFoldersMu_;
  std::map<std::string, std::shared_ptr<batchDownloadEntry>, std::less<>> batchFolders_;
};

}  // namespace connectbridge
