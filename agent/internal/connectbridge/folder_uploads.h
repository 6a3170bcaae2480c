#pragma once

// Folder uploads fed by the page: one credential for a whole folder, one upload stream per file
// (folder_upload.cpp).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/connectbridge/answer.h"
#include "agent/internal/connectbridge/engine_core.h"
#include "agent/internal/connectbridge/transfer_sessions.h"
#include "agent/internal/connectbridge/upload_streams.h"

namespace connectbridge {

class FolderUploads {
 public:
  FolderUploads(EngineCore& core, TransferSessions& sessions, UploadStreams& streams)
      : core_(core), sessions_(sessions), streams_(streams) {}

  // Opens one file: 200 with its file id, its path within the folder and the chunks the agent
  // still misses.
  Answer receiveFileManifest(const TransferCall& call, const ManifestReader& readManifest);
  // `fileID` and `index` as the request's path gave them. 204 once the agent acknowledged it.
  Answer receiveFileChunk(const TransferCall& call, std::string_view fileID, std::string_view index,
                          const ChunkReader& readChunk);
  // 204 once the agent finished the file; the folder finishes with its last file.
  Answer completeFile(const TransferCall& call, std::string_view fileID);
  // Logs the open files of every transfer that went without activity for stalledFileIdle.
  void reportStalledFiles();

 private:
  // The open file named `fileID`, or the 409 that says there is none.
  Answered<fileUpload> openFile(bridgeSession& session, std::string_view fileID);
  void failFile(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::string_view fileID,
                std::string message);
  void recomputeProgressLocked(bridgeSession& session);
  bool finishedLocked(bridgeSession& session);
  // Logs the finished folder and moves it to the history after historyDelay.
  void scheduleHistory(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                       const transferStatus& status);

  EngineCore& core_;
  TransferSessions& sessions_;
  UploadStreams& streams_;
};

}  // namespace connectbridge
