#pragma once

// Run tasks: transfers the engine drives by itself once a page starts them (downloads and uploads
// of a chosen file), each on a thread of its own, through its attempts to a final status that
// moves to the history a while later.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/connectbridge/answer.h"
#include "agent/internal/connectbridge/engine_core.h"
#include "agent/internal/connectbridge/transfer_sessions.h"

namespace connectbridge {

class TransferRuns {
 public:
  TransferRuns(EngineCore& core, TransferSessions& sessions) : core_(core), sessions_(sessions) {}

  // `run` is the session's start count when the task began.
  using RunTask =
      std::function<void(const std::string& id, const std::shared_ptr<bridgeSession>& session, std::uint64_t run)>;
  // Asked once the session may start; a text refuses the start with 409.
  using StartCheck = std::function<std::optional<std::string>()>;

  // Starts a run task for a bootstrapped session of `operation`: refuses a cancelled session (410)
  // or one already running (409 with `alreadyStarted`), else answers 202 with the status the start
  // left.
  Answer start(const TransferCall& call, std::string_view operation, std::string_view alreadyStarted,
               const RunTask& runTask, const StartCheck& mayBegin = {});
  // The end of a run task: closes its stream; a cancelled session keeps its own status, any other
  // takes the final one, which moves to the history after historyDelay unless the session was
  // started again meanwhile.
  void finish(const std::string& id, const std::shared_ptr<bridgeSession>& session, transferStatus final,
              std::uint64_t run);

 private:
  // Runs the task on a thread of its own that keeps the engine's owner alive until it ends; false
  // when no thread could be started.
  bool startTask(std::function<void()> task);

  EngineCore& core_;
  TransferSessions& sessions_;
};

}  // namespace connectbridge
