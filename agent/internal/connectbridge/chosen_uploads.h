#pragma once

// Uploads of a file the user picks on this computer, pushed by the engine itself on a run task
// with the slots and retries of downloads (chosen_upload.cpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/reusable_buffer.h"
#include "agent/internal/connectbridge/answer.h"
#include "agent/internal/connectbridge/engine_core.h"
#include "agent/internal/connectbridge/retry.h"
#include "agent/internal/connectbridge/transfer_runs.h"
#include "agent/internal/connectbridge/transfer_sessions.h"
#include "agent/internal/connectbridge/upload_streams.h"

namespace connectbridge {

class ChosenUploads {
 public:
  ChosenUploads(EngineCore& core, TransferRuns& runs, UploadStreams& streams)
      : core_(core), runs_(runs), streams_(streams) {}

  // Shows the file picker, prompting with the asking page's `origin`; 202 with the status the
  // start left, 409 while another picker is open (see TransferRuns::start).
  Answer start(const TransferCall& call, std::string_view origin);

 private:
  struct pickedFile {
    std::string path;
    transfer::Manifest manifest;  // built once, at the pick; every attempt sends against it
  };
  // `picker` is this run's turn at the file picker, given up as soon as the picker closes.
  void run(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run,
           const std::string& prompt, std::optional<DialogTurns::Turn> picker);
  // The picked file and its manifest, or the run's final status when the picker or the file ended
  // it before any attempt.
  std::expected<pickedFile, transferStatus> prepare(const std::string& id, bridgeSession& session,
                                                    const std::string& prompt,
                                                    std::optional<DialogTurns::Turn>& picker);
  AttemptOutcome<transferStatus> attempt(const std::string& id, bridgeSession& session, const std::string& path,
                                         int attempt, int maxAttempts, const transfer::Manifest& manifest);
  // Sends the chunks the agent named, read from fd, with 16 workers; the first error reported.
  base::Status pushFile(bridgeSession& session, transfer::ConnectUploadSession& stream, int fd,
                        const std::vector<std::int64_t>& missing, const transfer::Manifest& manifest);
  // One worker's chunk: read into its buffer, wait for bandwidth (ctx ends the wait), send, count.
  base::Status pushChunk(bridgeSession& session, transfer::ConnectUploadSession& stream, int fd,
                         const transfer::Chunk& chunk, base::ReusableBuffer<std::vector<std::byte>>& buffers,
                         const base::Context& ctx);

  EngineCore& core_;
  TransferRuns& runs_;
  UploadStreams& streams_;
};

}  // namespace connectbridge
