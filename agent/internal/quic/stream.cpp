// The caller side of connections and streams: blocking calls that wait on the connection's
// condition variable while the loop moves the bytes.
#include <gnutls/x509.h>
#include <netdb.h>

#include <cstring>

#include "agent/internal/quic/connection.h"

namespace quic::detail {

namespace {

constexpr std::size_t kSendChunkBytes = 1u << 20;
// Copies at least this large are made without the connection's lock, which the loop needs.
constexpr std::size_t kCopyOutsideLockBytes = 64u << 10;
constexpr std::uint64_t kCreditWakeBytes = 1u << 20;

// The application's handle on a stream. Dropping it abandons what is unfinished.
class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<Connection> owner, ConnectionImpl& connection, std::shared_ptr<StreamState> state)
      : owner_(std::move(owner)), connection_(connection), state_(std::move(state)) {}
  ~StreamImpl() override { connection_.streamClose(*state_); }

  std::int64_t id() const override { return state_->id; }
  base::Result<std::size_t> write(std::span<const std::byte> data) override {
    const std::span<const std::byte> parts[1] = {data};
    std::lock_guard lock(writeMu_);
    return connection_.streamWrite(*state_, parts);
  }
  base::Result<std::size_t> writeParts(std::span<const std::span<const std::byte>> parts) override {
    std::lock_guard lock(writeMu_);
    return connection_.streamWrite(*state_, parts);
  }
  base::Result<std::size_t> writeHeld(std::span<const std::byte> data, std::shared_ptr<const void> keeper) override {
    const std::span<const std::byte> parts[1] = {data};
    std::lock_guard lock(writeMu_);
    return connection_.streamWrite(*state_, parts, keeper);
  }
  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    std::lock_guard lock(readMu_);
    return connection_.streamRead(*state_, buffer);
  }
  base::Status closeWrite() override { return connection_.streamCloseWrite(*state_); }
  void close() override { connection_.streamClose(*state_); }
  void setDeadline(Clock::time_point deadline) override { connection_.streamSetDeadline(*state_, deadline); }

 private:
  std::shared_ptr<Connection> owner_;  // keeps the connection open while the stream lives
  ConnectionImpl& connection_;
  std::shared_ptr<StreamState> state_;
  // Reads and writes copy outside the connection's lock; these keep each one whole.
  std::mutex writeMu_;
  std::mutex readMu_;
};

}  // namespace

bool ConnectionImpl::handshakeDone() const {
  std::lock_guard lock(mu_);
  return handshakeDone_;
}

base::Result<std::shared_ptr<Stream>> ConnectionImpl::openStream(const base::Context& ctx,
                                                                std::shared_ptr<Connection> owner) {
  auto wake = ctx.done().subscribe([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (true) {
    if (error_) return base::fail(*error_);
    if (ctx.done().closed()) return base::fail(ctx.err().value_or(base::cancelledError()));
    std::int64_t id = -1;
    // The one ngtcp2 call made outside the loop thread, under the same mutex the loop holds.
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto state = std::make_shared<StreamState>();
      state->id = id;
      streams_[id] = state;
      return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(std::move(owner), *this, state));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return base::fail(errorFromLibrary(rv, "open stream"));
    changed_.wait(lock);  // until the peer allows more streams, the context ends or the connection fails
  }
}

base::Result<std::shared_ptr<Stream>> ConnectionImpl::acceptStream(const base::Context& ctx,
                                                                  std::shared_ptr<Connection> owner) {
  auto wake = ctx.done().subscribe([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto waited = waitLocked(lock, changed_, &ctx, Clock::time_point::max(), [&] { return !incoming_.empty() || error_; });
  if (!waited) return base::fail(waited.error());
  if (incoming_.empty()) return base::fail(*error_);
  auto state = incoming_.front();
  incoming_.pop_front();
  return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(std::move(owner), *this, state));
}

void ConnectionImpl::close(std::uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (error_) return;
    closeRequest_ = {code, std::string(reason)};
    closeRequestedAt_ = Clock::now();
    failLocked(base::Error("quic: connection closed locally").withKind(base::Kind::ClosedConnection));
  }
  wakeLoop();
}

std::vector<std::vector<unsigned char>> ConnectionImpl::peerCertificates() const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<unsigned char>> chain;
  if (session_ == nullptr) return chain;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return chain;
}

base::Result<std::size_t> ConnectionImpl::streamWrite(StreamState& s, std::span<const std::span<const std::byte>> parts,
                                                      const std::shared_ptr<const void>& keeper) {
  // A writer that finds the buffer full waits until a quarter of it is free (or what it has
  // left fits), so it wakes a few times per buffer instead of at every acknowledgement.
  const std::size_t lowWater = std::max<std::size_t>(1, config_.sendBufferBytes / 4);
  std::unique_lock lock(mu_);
  std::size_t total = 0;
  for (const auto part : parts) {
    std::size_t offset = 0;
    while (offset < part.size()) {
      const auto room = [&] { return config_.sendBufferBytes - static_cast<std::size_t>(s.sendEnd - s.sendBase); };
      s.writerNeeds = std::min(part.size() - offset, lowWater);
      auto waited = waitLocked(lock, s.changed, nullptr, s.deadline, [&] {
        return s.writeError || s.abandoned || s.finRequested || room() >= s.writerNeeds;
      });
      s.writerNeeds = 0;
      if (!waited) return base::fail(waited.error());
      if (s.writeError) return base::fail(*s.writeError);
      if (s.abandoned || s.finRequested) return base::fail(base::Error("quic: write on a closed stream").withKind(base::Kind::ClosedConnection));
      // Held bytes cost nothing to add, so they go in as far as the buffer has room; copies go in
      // slices, so that the loop can send the first while the next is copied.
      const std::size_t n = keeper ? std::min(part.size() - offset, room())
                                   : std::min({part.size() - offset, room(), kSendChunkBytes});
      if (keeper) {
        s.sendQueue.appendHeld(part.subspan(offset, n), keeper);
      } else if (n < kCopyOutsideLockBytes) {
        s.sendQueue.append(part.subspan(offset, n));
      } else {
        auto staging = s.sendQueue.stage(n);
        lock.unlock();
        staging.fill(part.subspan(offset, n));
        lock.lock();
        if (s.writeError || s.abandoned || s.finRequested) {
          s.sendQueue.discard(staging);
          continue;  // the wait above reports why
        }
        s.sendQueue.commit(staging);
      }
      s.sendEnd += n;
      offset += n;
      total += n;
      wakeLoop();
    }
  }
  return total;
}

base::Result<std::size_t> ConnectionImpl::streamRead(StreamState& s, std::span<std::byte> buffer) {
  if (buffer.empty()) return 0;
  std::unique_lock lock(mu_);
  s.readerWaiting = true;
  auto waited = waitLocked(lock, s.changed, nullptr, s.deadline, [&] {
    return !s.recvQueue.empty() || s.finReceived || s.readError || s.abandoned;
  });
  s.readerWaiting = false;
  if (!waited) return base::fail(waited.error());
  if (s.abandoned) return base::fail(base::Error("quic: read on a closed stream").withKind(base::Kind::ClosedConnection));
  std::size_t copied = 0;
  if (std::min<std::uint64_t>(buffer.size(), s.recvQueue.size()) < kCopyOutsideLockBytes) {
    copied = s.recvQueue.read(buffer);
  } else {
    // The loop only appends behind these bytes, so they hold still while the lock is released.
    std::span<const std::byte> pieces[32];
    const std::size_t count = s.recvQueue.gather(0, pieces);
    s.readerCopying = true;
    lock.unlock();
    for (std::size_t i = 0; i < count && copied < buffer.size(); ++i) {
      const std::size_t n = std::min(pieces[i].size(), buffer.size() - copied);
      std::memcpy(buffer.data() + copied, pieces[i].data(), n);
      copied += n;
    }
    lock.lock();
    s.readerCopying = false;
    if (s.abandoned) {
      s.recvQueue.clear();  // closed while copying: streamClose left the memory to us
    } else {
      s.recvQueue.drop(copied);
    }
  }
  if (copied > 0) {
    s.consumedPending += copied;
    consumedConnection_ += copied;
    // Credit goes back with the loop's next round anyway; wake it only when much is owed, far
    // below the smallest window, so the peer never stalls waiting for it.
    const std::uint64_t owed = std::min<std::uint64_t>(
        {kCreditWakeBytes, config_.initialStreamWindow / 4, config_.initialConnectionWindow / 4});
    if (consumedConnection_ >= owed || s.consumedPending >= owed) wakeLoop();
    return copied;
  }
  if (s.finReceived) return base::fail(base::Error("EOF").withKind(base::Kind::EndOfStream));
  return base::fail(*s.readError);
}

base::Status ConnectionImpl::streamCloseWrite(StreamState& s) {
  {
    std::lock_guard lock(mu_);
    if (s.writeError) return base::fail(*s.writeError);
    s.finRequested = true;
  }
  wakeLoop();
  return {};
}

void ConnectionImpl::streamClose(StreamState& s) {
  {
    std::lock_guard lock(mu_);
    if (s.abandoned) return;
    s.abandoned = true;
    // A stream that finished both ways needs nothing more; otherwise the loop stops what is open.
    if (s.closed || (s.finRequested && s.finReceived)) s.shutdownSent = true;
    if (!s.readerCopying) s.recvQueue.clear();
    s.changed.notify_all();
  }
  wakeLoop();
}

void ConnectionImpl::streamSetDeadline(StreamState& s, Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  s.deadline = deadline;
  s.changed.notify_all();
}

base::Result<std::pair<sockaddr_storage, socklen_t>> resolveAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::fail("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::fail("lookup " + host + ": " + gai_strerror(rc));
  }
  std::pair<sockaddr_storage, socklen_t> result{};
  std::memcpy(&result.first, found->ai_addr, found->ai_addrlen);
  result.second = found->ai_addrlen;
  ::freeaddrinfo(found);
  return result;
}

}  // namespace quic::detail
