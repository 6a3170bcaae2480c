#pragma once

// Uploads whose bytes the page streams: the manifest opens the upload stream to the agent, each
// chunk is checked and forwarded and answered after the agent's acknowledgement, and completion
// finishes the file at the agent (browser_upload.cpp).

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/connectbridge/answer.h"
#include "agent/internal/connectbridge/engine_core.h"
#include "agent/internal/connectbridge/transfer_sessions.h"
#include "agent/internal/connectbridge/upload_streams.h"

namespace connectbridge {

class PageUploads {
 public:
  PageUploads(EngineCore& core, TransferSessions& sessions, UploadStreams& streams)
      : core_(core), sessions_(sessions), streams_(streams) {}

  // 200 with the chunk size and the chunks the agent still misses; a new manifest starts over.
  Answer receiveManifest(const TransferCall& call, const ManifestReader& readManifest);
  // `index` as the request's path gave it. 204 once the agent acknowledged the chunk.
  Answer receiveChunk(const TransferCall& call, std::string_view index, const ChunkReader& readChunk);
  // 204 once the agent finished the file; the transfer moves to the history.
  Answer complete(const TransferCall& call);

 private:
  // Ends the upload as failed, unless `failed` is no longer the session's stream (a newer manifest
  // replaced it, or the session was already failed or stopped).
  void failUploadSession(const std::string& id, const std::shared_ptr<bridgeSession>& session,
                         const transfer::ConnectUploadSession* failed, std::string message);

  EngineCore& core_;
  TransferSessions& sessions_;
  UploadStreams& streams_;
};

}  // namespace connectbridge
