#pragma once

// The reference storage agent: a QUIC server that stores uploaded files in a data folder under
// their paths and serves downloads from it, for the transfers assigned to it (assignments.h), with
// switches that make it misbehave the way tests need.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/quic/quic.h"

namespace storageagent {

struct FaultSwitches {
  std::int64_t notReady = 0;                   // answer "assignment is not ready" to the first N hellos
  std::optional<std::int64_t> refuseChunk;     // refuse the upload chunk with this index, every time
  std::optional<std::int64_t> dropAfterBytes;  // close the connection once this many chunk bytes moved (once per run)
  std::chrono::milliseconds ackDelay{0};       // wait this long before each upload acknowledgement
  std::optional<std::int64_t> corruptDownloadChunk;  // flip a byte of this download chunk each time it is sent
  std::int64_t downloadWindow = 1;                   // download chunks sent ahead of their acknowledgements
  // After this many chunks of a stream, acknowledge no upload chunk and send no download chunk any
  // more; the stream stays open, still read, until the client goes.
  std::optional<std::int64_t> stallAfterChunks;
};

struct AgentOptions {
  std::string listenAddress;  // host:port; port 0 picks a free port
  std::string pkiDir;         // agent-cert.pem, agent-key.pem and ca.pem, as writeTestPKI leaves them
  std::string dataDir;
  FaultSwitches faults;
  quic::Config transport;
  // One line per transfer event and refusal; empty: quiet.
  std::function<void(std::string_view)> log;
};

class AgentServer {
 public:
  // Listens and serves on threads of its own until close().
  static base::Result<std::unique_ptr<AgentServer>> start(AgentOptions options);

  virtual ~AgentServer() = default;
  // The address listened on, with the port actually chosen.
  virtual std::string address() const = 0;
  // Stops accepting, closes every connection and waits for every stream's handler to end.
  virtual void close() = 0;
};

}  // namespace storageagent
