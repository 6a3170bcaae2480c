#pragma once

// What every kind of upload does with its streams to the agent: opening one with retries, the
// answers to a dial that failed or was overtaken by a stop, and pacing the bytes through the
// transfer's own limiter and the engine-wide one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/connectbridge/answer.h"
#include "agent/internal/connectbridge/engine_core.h"
#include "agent/internal/connectbridge/transfer_sessions.h"
#include "agent/internal/connectbridge/upload_requests.h"

namespace connectbridge {

// Reads the request's manifest body once the upload is ready for it; nothing when it could not be
// read.
using ManifestReader = std::function<std::optional<std::string>()>;
// Reads one chunk of `length` bytes from the request's body, or the answer that refuses it. The
// bytes stay as they are while their keeper is held.
using ChunkReader = std::function<Answered<ChunkBody>(std::int64_t length)>;

class UploadStreams {
 public:
  UploadStreams(EngineCore& core, TransferSessions& sessions) : core_(core), sessions_(sessions) {}

  base::Result<transfer::DialedUpload> dial(const base::Context& ctx, int attempts,
                                            const transfer::ConnectCredentials& creds,
                                            const transfer::Manifest& manifest);
  // How many dials a new stream of this transfer may take.
  int dialBudget(bridgeSession& session);
  // After a dial: 410 or 502 when the session was cancelled or stopped meanwhile and the new stream
  // must be closed.
  std::optional<Answer> refuseNewStreamLocked(bridgeSession& session);
  // The answer to a dial that failed: 410 when the agent no longer knows the transfer or it was
  // cancelled, else 502 (with the code "assignment_not_ready" while the assignment is missing).
  Answer dialFailure(const std::string& id, bridgeSession& session, const base::Error& error);
  // Waits until the transfer's own limit and the engine-wide upload limit let `bytes` pass;
  // pausing blocks here.
  base::Status waitForBandwidth(bridgeSession& session, const base::Context& ctx, std::int64_t bytes);

 private:
  EngineCore& core_;
  TransferSessions& sessions_;
};

}  // namespace connectbridge
