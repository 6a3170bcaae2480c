/*
 * Makes test bytes and their manifests, connects to an agent and drives a transfer from the
 * client's end. A test gets a connection from connect(), opens a ClientStream on it and sends
 * hello() before other frames. An upload then goes on with sendChunk() and sendComplete(), whose
 * answers readAck() takes in the order of the frames; a download is read by download(), or step by
 * step with readChunk() and acknowledge(). A refusal by the agent arrives as an ordinary value
 * with accepted false, while errors mean that the exchange itself failed.
 */
#pragma once

// A small data-plane client for the agent's tests: it dials with a session payload the way the
// bridge does and speaks frames on single streams. Header-only, so it stays out of the library.

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/quic/quic.h"
#include "agent/internal/transfer/manifest.h"
#include "agent/internal/transfer/memory_stream.h"
#include "agent/internal/transfer/quic_protocol.h"
#include "agent/internal/transfer/stream_io.h"
#include "tools/storage-agent/session_payload.h"

namespace storageagent::testclient {

// Bytes that differ from one position to the next and from one seed to another.
inline std::string pattern(std::size_t size, unsigned seed) {
  // The same seed gives the same bytes, and a shorter result is the start of a longer one.
  // Unsigned arithmetic wraps by definition, so the sequence is well defined.
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits repeat quickly: both constants are odd, so the
    // lowest bit just flips at every step.
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Throws if the manifest cannot be built, since value() is called on the result.
inline transfer::Manifest manifestOf(std::string_view bytes, std::string path, std::int64_t chunkSizeBytes) {
  transfer::MemoryReader reader(bytes);
  return transfer::BuildManifestFrom(base::Context::background(), std::move(path), reader,
                                     static_cast<std::int64_t>(bytes.size()), chunkSizeBytes, std::nullopt)
      .value();
}

// A view into data, which must outlive it; the chunk must lie inside data. For 3172 bytes in
// chunks of 1024, the chunk at index 3 gives the 100 bytes from offset 3072.
inline std::span<const std::byte> bytesOf(std::string_view data, const transfer::Chunk& chunk) {
  return std::as_bytes(std::span(data))
      .subspan(static_cast<std::size_t>(chunk.offset), static_cast<std::size_t>(chunk.length));
}

// Connects with the payload's client certificate, trusting only its CA and expecting its TLS name.
inline base::Result<std::shared_ptr<quic::Connection>> connect(const transfer::directTransferAccess& payload,
                                                               std::string address = "") {
  const quic::TlsConfig tls{.certificatePEM = payload.certificatePem,
                            .privateKeyPEM = payload.privateKeyPem,
                            .rootsPEM = payload.agentCaCertificatePem,
                            .serverName = payload.agentTlsName};
  // A given address replaces only where to dial: the TLS name expected of the agent still comes
  // from the payload.
  return quic::dial(base::withTimeout(base::Context::background(), std::chrono::seconds(10)),
                    address.empty() ? payload.agentDataPlaneAddress : address, tls);
}

// The hello of the payload's transfer and operation.
inline transfer::transferHello helloFor(const transfer::directTransferAccess& payload,
                                        transfer::Manifest manifest = {}) {
  // The manifest matters for an upload, where the agent picks the missing chunks from it and
  // checks the bytes against it.
  return transfer::transferHello{.version = 1,
                                 .transferId = payload.transferId,
                                 .sourceAgentId = "connect:" + payload.transferId,
                                 .token = payload.token,
                                 .manifest = std::move(manifest),
                                 .operation = payload.operation};
}

class ClientStream {
 public:
  // Waits up to 10 seconds for the stream. The deadline after that is one fixed moment 20 seconds
  // ahead, shared by all later reads and writes, not renewed for each.
  static base::Result<ClientStream> open(quic::Connection& connection) {
    auto stream = connection.openStream(base::withTimeout(base::Context::background(), std::chrono::seconds(10)));
    if (!stream) return base::fail(std::move(stream.error()));
    // No test waits longer than this for the agent.
    (*stream)->setDeadline(quic::Clock::now() + std::chrono::seconds(20));
    return ClientStream(std::move(*stream));
  }

  transfer::QuicStreamIO& io() { return *io_; }

  // Succeeds also when the agent refuses, so the caller has to look at accepted.
  base::Result<transfer::transferAccept> hello(const transfer::transferHello& hello) {
    if (auto written = transfer::writeFrame(*io_, hello); !written) return base::fail(std::move(written.error()));
    transfer::transferAccept accept;
    if (auto read = transfer::readFrame(*io_, accept); !read) return base::fail(std::move(read.error()));
    return accept;
  }

  // The length comes from the bytes but the digest from the chunk, so a test can pass other bytes
  // to provoke a refusal. It does not wait for the answer, which leaves the caller free to send
  // more frames first.
  base::Status sendChunk(const transfer::Chunk& chunk, std::span<const std::byte> bytes) {
    const transfer::chunkFrame frame{.kind = "chunk",
                                     .index = chunk.index,
                                     .length = static_cast<std::int64_t>(bytes.size()),
                                     .sha256 = chunk.sha256.hex()};
    return transfer::writeFrameWithData(*io_, frame, bytes);
  }

  base::Status sendComplete() { return transfer::writeFrame(*io_, transfer::chunkFrame{.kind = "complete"}); }

  // Acknowledgements come in the order of the frames, so call this once for each frame sent.
  base::Result<transfer::chunkAck> readAck() {
    transfer::chunkAck ack;
    if (auto read = transfer::readFrame(*io_, ack); !read) return base::fail(std::move(read.error()));
    return ack;
  }

  // The next frame of a download and the bytes behind it (none for the completion frame).
  base::Result<std::pair<transfer::chunkFrame, std::string>> readChunk() {
    transfer::chunkFrame frame;
    if (auto read = transfer::readFrame(*io_, frame); !read) return base::fail(std::move(read.error()));
    // The bytes follow their frame directly and must be read here, or the next readFrame() would
    // start inside them. For the completion the string is empty and nothing more is read.
    std::string bytes(frame.kind == "chunk" ? static_cast<std::size_t>(frame.length) : 0, '\0');
    if (auto read = transfer::readFull(*io_, std::as_writable_bytes(std::span(bytes))); !read) {
      return base::fail(std::move(read.error()));
    }
    return std::pair{std::move(frame), std::move(bytes)};
  }

  base::Status acknowledge(const transfer::chunkAck& ack) { return transfer::writeFrame(*io_, ack); }

  // Reads every chunk of the manifest, verifying and acknowledging each as the bridge does, then
  // the completion; the file's bytes.
  base::Result<std::string> download(const transfer::Manifest& manifest) {
    std::string file;
    // A manifest without chunks skips the loop, so the completion must then be the first frame.
    for (const transfer::Chunk& chunk : manifest.chunks.value_or(std::vector<transfer::Chunk>{})) {
      auto next = readChunk();
      if (!next) return base::fail(std::move(next.error()));
      auto& [frame, bytes] = *next;
      if (frame.kind != "chunk" || frame.index != chunk.index) {
        return base::fail("unexpected frame " + frame.kind + " " + std::to_string(frame.index));
      }
      // Compares with the digest in the frame; the manifest's chunk supplies only the index
      // expected next.
      if (!transfer::VerifyChunk(std::as_bytes(std::span(bytes)), frame.sha256)) {
        (void)acknowledge({.accepted = false, .index = frame.index, .error = "checksum mismatch"});
        return base::fail("chunk " + std::to_string(frame.index) + " failed verification");
      }
      if (auto acked = acknowledge({.accepted = true, .index = frame.index}); !acked) return base::fail(acked.error());
      file += bytes;
    }
    auto last = readChunk();
    if (!last) return base::fail(std::move(last.error()));
    if (last->first.kind != "complete") return base::fail("expected the completion, got " + last->first.kind);
    // Has to go out before closeWrite(), which ends the sending side.
    if (auto acked = acknowledge({.accepted = true}); !acked) return base::fail(acked.error());
    (void)io_->stream().closeWrite();
    return file;
  }

 private:
  // Private, so that streams are made by open(), which sets the deadline.
  explicit ClientStream(std::shared_ptr<quic::Stream> stream)
      : io_(std::make_unique<transfer::QuicStreamIO>(std::move(stream))) {}

  // On the heap, so the reader and writer stays at one address when the ClientStream is moved out
  // of its Result.
  std::unique_ptr<transfer::QuicStreamIO> io_;
};

}  // namespace storageagent::testclient
