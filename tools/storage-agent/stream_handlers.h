#pragma once

// What the agent's stream handlers share; internal to the agent server.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/quic/quic.h"
#include "agent/internal/transfer/quic_protocol.h"
#include "agent/internal/transfer/stream_io.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/assignments.h"
#include "tools/storage-agent/data_folder.h"
#include "tools/storage-agent/partial_uploads.h"
#include "tools/storage-agent/stored_files.h"

namespace storageagent {

// The --drop-after-bytes switch: counts chunk bytes over every stream of the agent and fires once,
// so that the attempt after the drop can succeed.
class ByteTripwire {
 public:
  explicit ByteTripwire(std::optional<std::int64_t> limit) : limit_(limit) {}

  struct Allowance {
    std::int64_t bytes = 0;  // how many of the bytes may move
    bool drop = false;       // drop the connection once they moved
  };
  Allowance take(std::int64_t bytes);

 private:
  std::mutex mu_;
  std::optional<std::int64_t> limit_;  // reset once fired
  std::int64_t moved_ = 0;
};

// The application close code of a connection dropped on purpose.
inline constexpr std::uint64_t kDroppedConnectionCode = 1;

struct AgentState {
  explicit AgentState(const AgentOptions& options)
      : data(options.dataDir),
        assignments(data.assignmentsDir()),
        uploads(data.uploadsDir()),
        files(data),
        faults(options.faults),
        logSink(options.log),
        notReadyLeft(options.faults.notReady),
        tripwire(options.faults.dropAfterBytes) {}

  void log(std::string_view line) const {
    if (logSink) logSink(line);
  }
  // Drops the connection for the --drop-after-bytes switch.
  void drop(quic::Connection& connection, std::string_view path) const;

  DataFolder data;
  AssignmentStore assignments;
  UploadStore uploads;
  StoredFiles files;
  FaultSwitches faults;
  std::function<void(std::string_view)> logSink;
  std::atomic<std::int64_t> notReadyLeft;
  ByteTripwire tripwire;
};

// One stream whose hello was admitted.
struct StreamWork {
  AgentState& agent;
  quic::Connection& connection;
  transfer::QuicStreamIO& io;
  const Assignment& assignment;
  const transfer::transferHello& hello;
  const std::string& path;  // the stored path of the file
};

void serveUpload(const StreamWork& work);
void serveDownload(const StreamWork& work);

// Answers the hello with a refusal and ends the stream.
void refuse(transfer::QuicStreamIO& io, std::string_view reason);
// Ends the sending side and waits a while for the peer to end its side.
void finishStream(transfer::QuicStreamIO& io);

}  // namespace storageagent
