#pragma once

// Storage agents for the tests of the upload and download streams, over real loopback QUIC: the
// reference agent with a test PKI and a data folder of its own, and a scripted agent whose streams
// run a test's script, for the misbehaviour the reference agent cannot produce. Test-only.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/files.h"
#include "agent/internal/quic/quic.h"
#include "agent/internal/transfer/connect_session.h"
#include "agent/internal/transfer/quic_protocol.h"
#include "agent/internal/transfer/stream_io.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"
#include "tools/storage-agent/agent_server.h"
#include "tools/storage-agent/session_payload.h"

namespace transfer::testagents {

using namespace std::chrono_literals;

// Upper bound of every wait for the other side; never reached when all is well.
inline constexpr auto kWait = 10s;

// Waits until `holds` is true; false when kWait passes first.
template <class Predicate>
bool eventually(Predicate holds) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The next frame's body as the JSON text that arrived.
inline base::Result<std::string> readRawFrame(ByteReader& reader) { return detail::readFrameBody(reader); }

// The next chunk frame and the bytes it announces (none for other kinds).
inline base::Result<std::pair<chunkFrame, std::string>> readChunkFrame(ByteReader& reader) {
  chunkFrame frame;
  if (auto read = readFrame(reader, frame); !read) return base::fail(std::move(read.error()));
  std::string bytes(frame.kind == kChunkFrameKind ? static_cast<std::size_t>(frame.length) : 0, '\0');
  if (auto read = readFull(reader, std::as_writable_bytes(std::span(bytes))); !read) {
    return base::fail(std::move(read.error()));
  }
  return std::pair{std::move(frame), std::move(bytes)};
}

// The frame bodies that arrive until the stream ends, as JSON texts; "<error text>" is appended
// when it ends otherwise than by the peer's end of stream.
inline std::vector<std::string> readRawFramesToEnd(ByteReader& reader) {
  std::vector<std::string> frames;
  while (true) {
    auto frame = readRawFrame(reader);
    if (!frame) {
      if (!frame.error().is(base::Kind::EndOfStream)) frames.push_back("<" + frame.error().message() + ">");
      return frames;
    }
    frames.push_back(std::move(*frame));
  }
}

// A QUIC server with the test PKI's agent certificate that runs the script on every stream, each
// on a thread of its own. Closing it (or destroying it) closes every connection, which ends the
// scripts' reads; scripts that wait on a test bound their waits by kWait.
class ScriptedAgent {
 public:
  using Script = std::function<void(QuicStreamIO&)>;

  ScriptedAgent(const std::string& pkiDir, Script script) : script_(std::move(script)) {
    const quic::TlsConfig tls{.certificatePEM = base::readFile(pkiDir + "/agent-cert.pem").value(),
                              .privateKeyPEM = base::readFile(pkiDir + "/agent-key.pem").value(),
                              .rootsPEM = base::readFile(pkiDir + "/ca.pem").value()};
    server_ = quic::listen("127.0.0.1:0", tls).value();
    acceptor_ = std::thread([this] { acceptConnections(); });
  }

  ~ScriptedAgent() {
    server_->close();
    acceptor_.join();
    while (true) {
      std::vector<std::thread> finishing;
      {
        std::lock_guard lock(mu_);
        finishing = std::move(threads_);
        threads_.clear();
      }
      if (finishing.empty()) break;
      for (auto& thread : finishing) thread.join();
    }
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

 private:
  void acceptConnections() {
    while (auto connection = server_->accept(base::Context::background())) {
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, connection = *connection] {
        while (auto stream = connection->acceptStream(base::Context::background())) {
          std::lock_guard lock(mu_);
          threads_.emplace_back([this, stream = *stream] {
            QuicStreamIO io(stream);
            script_(io);
          });
        }
      });
    }
  }

  Script script_;
  std::unique_ptr<quic::Server> server_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

inline base::Time now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A test PKI and data folder, the reference agent on demand, and a connection pool of the test's
// own whose streams give up after a bounded time instead of hours.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testpki::writeTestPKI(pkiDir()).has_value()); }
  void TearDown() override {
    if (agent) agent->close();
  }

  std::string pkiDir() const { return temp.path() + "/pki"; }
  std::string dataDir() const { return temp.path() + "/data"; }

  void startAgent(storageagent::FaultSwitches faults = {}) {
    auto started = storageagent::AgentServer::start(
        {.listenAddress = "127.0.0.1:0", .pkiDir = pkiDir(), .dataDir = dataDir(), .faults = faults});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    agent = std::move(*started);
  }

  // Tells the reference agent about a transfer; the credentials that the page would hand over.
  ConnectCredentials assign(const std::string& transferId, const std::string& operation, const std::string& path,
                            std::int64_t chunkSizeBytes) {
    auto payload = storageagent::assign({.dataDir = dataDir(),
                                         .pkiDir = pkiDir(),
                                         .address = agent->address(),
                                         .transferId = transferId,
                                         .operation = operation,
                                         .path = path,
                                         .token = "secret-" + transferId,
                                         .chunkSizeBytes = chunkSizeBytes},
                                        std::chrono::system_clock::now());
    EXPECT_TRUE(payload.has_value()) << payload.error().message();
    return payload ? payload->credentials() : ConnectCredentials{};
  }

  // Credentials for a scripted agent, with the same client certificate and CA.
  ConnectCredentials scriptedCredentials(const ScriptedAgent& scripted, const std::string& operation) const {
    return ConnectCredentials{.TransferID = "t-scripted",
                              .Operation = operation,
                              .Path = "docs/a.bin",
                              .Token = "secret",
                              .TokenExpiresAt = now() + 1h,
                              .AgentID = "scripted-agent",
                              .AgentDataPlaneAddress = scripted.address(),
                              .AgentTLSName = "agent.local",
                              .CertificatePEM = base::readFile(pkiDir() + "/client-cert.pem").value(),
                              .PrivateKeyPEM = base::readFile(pkiDir() + "/client-key.pem").value(),
                              .AgentCACertificatePEM = base::readFile(pkiDir() + "/ca.pem").value()};
  }

  // A stream of the test's own on the credential's pooled connection, so that the connection's
  // reference count can be watched; give it back with connection->release().
  AcquiredStream holdConnection(const ConnectCredentials& credentials) {
    auto held = pool.acquire(base::withTimeout(base::Context::background(), kWait), credentials);
    EXPECT_TRUE(held.has_value()) << held.error().message();
    return held.value_or(AcquiredStream{});
  }

  static base::Context bounded() { return base::withTimeout(base::Context::background(), kWait); }

  std::string stored(const std::string& path) const {
    return base::readFile(dataDir() + "/" + path).value_or("<none>");
  }

  testsupport::TempDir temp;
  connectionPool pool{ConnectionPoolOptions{.idleCloseDelay = 200ms, .streamLifetime = 2 * kWait}};
  std::unique_ptr<storageagent::AgentServer> agent;
};

}  // namespace transfer::testagents
