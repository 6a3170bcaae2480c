#pragma once

// QUIC connections and streams over ngtcp2 and GnuTLS, with blocking stream objects.
//
// One event-loop thread owns every connection's ngtcp2 state, its UDP socket and its timers.
// Callers block on condition variables while the loop moves bytes: writes wait while the send
// buffer is full (data stays buffered until the peer acknowledges it), reads return receive credit
// to the peer as they consume data, so memory stays bounded whatever the peer does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace quic {

using Clock = std::chrono::steady_clock;

// Transport settings; the defaults are the data plane's.
struct Config {
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds maxIdleTimeout{90'000};
  std::chrono::milliseconds keepAlivePeriod{20'000};  // zero: none
  std::uint64_t initialStreamWindow = 8ull << 20;
  std::uint64_t maxStreamWindow = 64ull << 20;
  std::uint64_t initialConnectionWindow = 16ull << 20;
  std::uint64_t maxConnectionWindow = 128ull << 20;
  std::uint64_t maxIncomingBidiStreams = 256;
  std::uint64_t maxIncomingUniStreams = 100;
  // Bytes a stream buffers for sending, acknowledged or not, before write() waits.
  std::size_t sendBufferBytes = 16u << 20;
};

// TLS settings of one side. PEM texts; the roots are the only trusted certificates.
struct TlsConfig {
  std::string certificatePEM;  // this side's certificate, optionally with its chain
  std::string privateKeyPEM;
  std::string rootsPEM;        // the CA certificates the peer's certificate must chain to
  std::string serverName;      // client: SNI and the name the server's certificate must carry
  std::string alpn = "tamlo-data-plane/1";
  // Server: ask every client for a certificate chaining to rootsPEM and refuse those without one.
  bool requireClientCertificate = true;
};

class Connection;

// One bidirectional stream. Any thread may use it; one reader and one writer at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::int64_t id() const = 0;
  // Sends all of data; blocks while the send buffer is full.
  virtual base::Result<std::size_t> write(std::span<const std::byte> data) = 0;
  // Sends the parts in order, as one write.
  virtual base::Result<std::size_t> writeParts(std::span<const std::span<const std::byte>> parts) = 0;
  // Sends all of data without copying it: the stream holds `keeper`, which must keep data alive and
  // unchanged, until the peer has acknowledged the bytes or the stream is gone. The keeper may be
  // released on the transport's thread, under its lock, so its release must not block. Blocks while
  // the send buffer is full, as write() does. A stream that cannot hold memory copies it.
  virtual base::Result<std::size_t> writeHeld(std::span<const std::byte> data, std::shared_ptr<const void> keeper) {
    (void)keeper;
    return write(data);
  }
  // Reads at least one byte; Kind::EndOfStream ("EOF") after the peer's end of stream.
  virtual base::Result<std::size_t> read(std::span<std::byte> buffer) = 0;
  // Ends the sending side after the buffered data.
  virtual base::Status closeWrite() = 0;
  // Abandons whatever direction is not finished yet; further calls fail.
  virtual void close() = 0;
  // Reads and writes after the deadline fail with Kind::DeadlineExceeded.
  virtual void setDeadline(Clock::time_point deadline) = 0;
};

// A QUIC connection, client or server side.
class Connection {
 public:
  virtual ~Connection() = default;
  // A new bidirectional stream; waits while the peer's stream limit is reached.
  virtual base::Result<std::shared_ptr<Stream>> openStream(const base::Context& ctx) = 0;
  // The next stream the peer opened.
  virtual base::Result<std::shared_ptr<Stream>> acceptStream(const base::Context& ctx) = 0;
  // Closes with an application error code and reason; waiting calls fail at once.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // The peer's certificate chain (DER), leaf first.
  virtual std::vector<std::vector<unsigned char>> peerCertificates() const = 0;
  // Why the connection ended; empty while it is open.
  virtual std::optional<base::Error> closeError() const = 0;
  // The connection's end, for waiting on it.
  virtual const base::Signal& done() const = 0;
};

// Connects to host:port over UDP, with a TLS 1.3 handshake that verifies the server's certificate
// against the roots and the server name. Bounded by ctx and the handshake timeout.
base::Result<std::shared_ptr<Connection>> dial(const base::Context& ctx, const std::string& address,
                                               const TlsConfig& tls, const Config& config = {});

// Accepts connections whose client certificate chains to the roots.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  virtual base::Result<std::shared_ptr<Connection>> accept(const base::Context& ctx) = 0;
  // Stops accepting and closes every connection.
  virtual void close() = 0;
};

base::Result<std::unique_ptr<Server>> listen(const std::string& address, const TlsConfig& tls,
                                             const Config& config = {});

}  // namespace quic
