/*
 * Runs one QUIC connection, client or server, on ngtcp2 and GnuTLS. After initClient() or
 * initServer(), the loop calls receive() with datagrams and service() to fire timers, return
 * flow-control credit and write packets; ngtcp2 calls back into the on...() methods from inside
 * these, and they update the streams. Callers on other threads wait on condition variables under
 * the same mutex, mu_; callbacks mark streams to wake, and notifyWaiters() wakes their waiters
 * afterwards. The first error ends the connection: it reaches the open streams, and finished()
 * turns true once a requested close is written and the draining time is over.
 */
#include "agent/internal/quic/connection.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "agent/internal/base/strings.h"

namespace quic::detail {

namespace {

constexpr std::size_t kMaxUdpPayload = 1452;
constexpr auto kCloseConfirmationWait = std::chrono::milliseconds(250);


ConnectionImpl* self(void* userData) { return static_cast<ConnectionImpl*>(userData); }

void randomBytes(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

ngtcp2_conn* connFromRef(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionImpl*>(ref->user_data)->conn(); }

std::uint64_t nanos(std::chrono::milliseconds ms) { return static_cast<std::uint64_t>(ms.count()) * 1'000'000ull; }

base::Error streamGone() { return base::Error("quic: stream is closed").withKind(base::Kind::ClosedConnection); }

}  // namespace

// Cryptographic steps go to ngtcp2's GnuTLS helpers, the rest to methods of the ConnectionImpl
// passed as user data. The calls arrive while receive() or service() is inside ngtcp2 with mu_
// held, so these methods must not lock mu_ again: std::mutex is not recursive and they would
// deadlock.
ngtcp2_callbacks ConnectionImpl::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randomBytes;
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* u) {
    return self(u)->newConnectionId(cid, token, length);
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* u) { return self(u)->onHandshakeCompleted(); };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* u) { return self(u)->onHandshakeConfirmed(); };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                           std::size_t length, void* u, void*) { return self(u)->onRecvStreamData(flags, id, data, length); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* u,
                                   void*) { return self(u)->onAckedStreamData(id, offset, length); };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* u) { return self(u)->onStreamOpen(id); };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* u, void*) {
    return self(u)->onStreamClose(id, code);
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* u, void*) {
    return self(u)->onStreamReset(id, code);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* u, void*) {
    return self(u)->onStreamStopSending(id, code);
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* u) {
    return self(u)->onExtendMaxLocalStreams();
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* u, void*) {
    return self(u)->onExtendMaxStreamData(id);
  };
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    return self(u)->onStatelessReset();
  };
  return cb;
}

ConnectionImpl::ConnectionImpl(bool server, Config config, std::shared_ptr<Credentials> credentials, TlsConfig tls)
    : server_(server), config_(config), credentials_(std::move(credentials)), tls_(std::move(tls)) {
  // The GnuTLS helpers find conn_ through connRef_, which stores this, so the object must stay at
  // one address for as long as the session lives.
  connRef_.get_conn = connFromRef;
  connRef_.user_data = this;
}

ConnectionImpl::~ConnectionImpl() {
  // conn_ holds session_ as its TLS handle, so it is deleted first. Either can be null when an
  // init method failed half-way.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

namespace {

void fillSettings(ngtcp2_settings& settings, const Config& config) {
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the times given to later ngtcp2 calls, which are compared
  // with it.
  settings.initial_ts = timestamp();
  settings.handshake_timeout = nanos(config.handshakeTimeout);
  settings.max_window = config.maxConnectionWindow;
  settings.max_stream_window = config.maxStreamWindow;
}

void fillParams(ngtcp2_transport_params& params, const Config& config) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.initialStreamWindow;
  params.initial_max_stream_data_bidi_remote = config.initialStreamWindow;
  params.initial_max_stream_data_uni = config.initialStreamWindow;
  params.initial_max_data = config.initialConnectionWindow;
  params.initial_max_streams_bidi = config.maxIncomingBidiStreams;
  params.initial_max_streams_uni = config.maxIncomingUniStreams;
  params.max_idle_timeout = nanos(config.maxIdleTimeout);
  params.active_connection_id_limit = 4;
}

std::vector<std::uint8_t> cidBytes(const ngtcp2_cid& cid) { return {cid.data, cid.data + cid.datalen}; }

}  // namespace

void ConnectionImpl::setAddresses(const sockaddr* local, socklen_t localLength, const sockaddr* remote,
                                  socklen_t remoteLength) {
  std::memcpy(&local_, local, localLength);
  localLength_ = localLength;
  std::memcpy(&remote_, remote, remoteLength);
  remoteLength_ = remoteLength;
}

// Takes no lock, so it must finish before another thread can reach the connection. On failure,
// whatever was already created stays in conn_ for the destructor to free.
base::Status ConnectionImpl::initClient(const sockaddr* local, socklen_t localLength, const sockaddr* remote,
                                        socklen_t remoteLength) {
  setAddresses(local, localLength, remote, remoteLength);
  ngtcp2_cid dcid{}, scid{};
  // QUIC requires at least 8 bytes for the destination ID that a client makes up, and the server
  // then replaces it with its own. Only scid goes into localIds_, since that is the ID the
  // server's packets carry.
  dcid.datalen = 18;
  scid.datalen = 17;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  fillSettings(settings, config_);
  ngtcp2_transport_params params;
  fillParams(params, config_);
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLength_},
                         {reinterpret_cast<sockaddr*>(&remote_), remoteLength_},
                         nullptr};
  const auto cb = callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    return base::fail(std::string("quic: create connection: ") + ngtcp2_strerror(rv));
  }
  auto session = makeSession(*credentials_, tls_, false, &connRef_);
  if (!session) return base::fail(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (config_.keepAlivePeriod.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, nanos(config_.keepAlivePeriod));
  localIds_.push_back(cidBytes(scid));
  return {};
}

// Takes the version and both IDs from the header of the client's first packet: its source ID
// becomes the destination of this side's packets, and its destination ID goes back as
// original_dcid, which the client checks.
base::Status ConnectionImpl::initServer(const sockaddr* local, socklen_t localLength, const sockaddr* remote,
                                        socklen_t remoteLength, const ngtcp2_pkt_hd& header,
                                        const std::vector<std::uint8_t>& resetSecret) {
  setAddresses(local, localLength, remote, remoteLength);
  resetSecret_ = resetSecret;
  ngtcp2_cid scid{};
  scid.datalen = 18;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  fillSettings(settings, config_);
  ngtcp2_transport_params params;
  fillParams(params, config_);
  params.original_dcid = header.dcid;
  params.stateless_reset_token_present = 1;
  // Deriving the token from the secret and the ID lets a holder of the secret compute it again
  // from the ID, without this connection's state.
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, resetSecret_.data(),
                                               resetSecret_.size(), &scid);
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLength_},
                         {reinterpret_cast<sockaddr*>(&remote_), remoteLength_},
                         nullptr};
  const auto cb = callbacks(true);
  if (int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    return base::fail(std::string("quic: create connection: ") + ngtcp2_strerror(rv));
  }
  auto session = makeSession(*credentials_, tls_, true, &connRef_);
  if (!session) return base::fail(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  // Until it has seen scid, the client keeps addressing the ID it made up, so datagrams for either
  // must find this connection.
  localIds_.push_back(cidBytes(header.dcid));
  localIds_.push_back(cidBytes(scid));
  return {};
}

std::vector<std::vector<std::uint8_t>> ConnectionImpl::localIds() const {
  std::lock_guard lock(mu_);
  return localIds_;
}

int ConnectionImpl::newConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  cid->datalen = length;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length);
  // initClient() leaves the secret empty, and random tokens then serve. With a secret, the token
  // is derived from the ID as in initServer(). The ID is recorded only once its token exists.
  if (resetSecret_.empty()) {
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  } else if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_.data(), resetSecret_.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  localIds_.push_back(cidBytes(*cid));
  return 0;
}

// ---- Errors ----

base::Error ConnectionImpl::errorFromLibrary(int rv, std::string_view what) {
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
      return base::Error("timeout: no recent network activity").withKind(base::Kind::QuicIdleTimeout);
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return base::Error("timeout: handshake did not complete in time").withKind(base::Kind::QuicHandshakeTimeout);
    case NGTCP2_ERR_CRYPTO: {
      std::string reason = "TLS handshake failed";
      // The certificate status is asked before the alert because it tells what was wrong with the
      // certificate; the alert's name is the fallback when the status shows no fault.
      const unsigned status = gnutls_session_get_verify_cert_status(session_);
      if (status != 0) {
        gnutls_datum_t text{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
          reason += ": certificate verification failed: " + std::string(reinterpret_cast<char*>(text.data), text.size);
          gnutls_free(text.data);
        }
        // A certificate this side refuses (wrong name, other issuer, expired) is refused again on
        // every later handshake with the same peer.
        return base::Error(reason).withKind(base::Kind::Permanent);
      } else if (const auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
        reason += std::string(": ") + gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      }
      return base::Error(reason);
    }
    default:
      return base::Error("quic: " + std::string(what) + ": " + ngtcp2_strerror(rv));
  }
}

void ConnectionImpl::failLocked(base::Error error) {
  // The first error wins, so failures that follow from it cannot hide the cause; likewise a stream
  // side that already has an error keeps its own. Unlike the stream callbacks, this wakes waiters
  // directly, without notifyWaiters(). Call it with mu_ held.
  if (error_) return;
  error_ = std::move(error);
  for (auto& [id, stream] : streams_) {
    if (!stream->readError) stream->readError = *error_;
    if (!stream->writeError) stream->writeError = *error_;
    stream->changed.notify_all();
  }
  changed_.notify_all();
  done_.close();
}

void ConnectionImpl::wakeStreamLocked(const std::shared_ptr<StreamState>& stream) {
  // A stream is listed once however many callbacks touch it: ten datagrams for it between two
  // notifyWaiters() calls wake its waiters once. The list shares ownership, so a stream that
  // onStreamClose() erases still lives until it has been woken.
  if (std::exchange(stream->wakePending, true)) return;
  streamsToWake_.push_back(stream);
}

std::optional<base::Error> ConnectionImpl::closeError() const {
  std::lock_guard lock(mu_);
  return error_;
}

bool ConnectionImpl::finished() const {
  std::lock_guard lock(mu_);
  return error_.has_value() && !closeRequest_ && Clock::now() >= drainUntil_;
}

void ConnectionImpl::wakeLoop() { EventLoop::instance().wake(); }

void ConnectionImpl::notifyWaiters() {
  // Locks mu_ itself, so it must be called after receive() or service() has returned, not from a
  // callback.
  std::lock_guard lock(mu_);
  for (const auto& stream : streamsToWake_) {
    stream->wakePending = false;
    stream->changed.notify_all();
  }
  streamsToWake_.clear();
  if (std::exchange(wakeConnection_, false)) changed_.notify_all();
}

// ---- Loop side ----

void ConnectionImpl::receive(const std::uint8_t* data, std::size_t length, const sockaddr* remote,
                             socklen_t remoteLength) {
  std::lock_guard lock(mu_);
  if (conn_ == nullptr || (error_ && !closeRequest_)) return;
  // A local close may still be waiting for the handshake confirmation: keep reading until it goes.
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLength_},
                         {const_cast<sockaddr*>(remote), remoteLength},
                         nullptr};
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, timestamp());
  if (rv == 0) return;
  // The peer has closed, or sent a stateless reset. A draining side sends nothing, so no close is
  // prepared. The wait is three probe timeouts, 300 ms for a timeout of 100 ms, during which late
  // packets may still arrive.
  if (rv == NGTCP2_ERR_DRAINING) {
    const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    drainUntil_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(3 * pto);
    // onStatelessReset() set this inside the read above. Such a reset has no close frame, so there
    // is no code or reason to fetch.
    if (statelessReset_) {
      failLocked(base::Error("received a stateless reset").withKind(base::Kind::QuicStatelessReset));
      return;
    }
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    const std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      failLocked(base::Error("Application error " + std::to_string(ccerr.error_code) + " (remote): " + reason)
                     .withKind(base::Kind::QuicApplicationClose));
    } else {
      failLocked(base::Error("transport error " + std::to_string(ccerr.error_code) + " (remote)" +
                             (reason.empty() ? "" : ": " + reason))
                     .withKind(base::Kind::QuicTransportClose));
    }
    return;
  }
  // A local failure: tell the peer why, then end.
  failLocked(errorFromLibrary(rv, "read packet"));
  ngtcp2_connection_close_error ccerr{};
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  // Only stored, as this method has no way to send: the next service() writes it.
  pendingClose_ = ccerr;
}

std::shared_ptr<StreamState> ConnectionImpl::streamLocked(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Does one turn of work and returns when the next is due: time_point::max() means no timer,
// Clock::now() means at once. A close comes first, then expired timers, then credit and stream
// shutdowns, and last the packets.
Clock::time_point ConnectionImpl::service(const std::function<void(const std::uint8_t*, std::size_t)>& send) {
  std::lock_guard lock(mu_);
  if (conn_ == nullptr) return Clock::time_point::max();
  const std::uint64_t now = timestamp();
  // Looked at before error_, which receive() sets together with pendingClose_: the other order
  // would return without sending the close.
  if (closeRequest_ || pendingClose_) {
    // Before the handshake is confirmed a close travels in handshake packets, which carry no
    // reason. A close asked for right after the handshake therefore waits a moment for the
    // confirmation (sending what is due meanwhile), so the peer learns why.
    if (closeRequest_ && !pendingClose_ && !handshakeConfirmed_ && ngtcp2_conn_get_handshake_completed(conn_) &&
        Clock::now() < closeRequestedAt_ + kCloseConfirmationWait) {
      writePacketsLocked(now, send);
      // Looks again every 5 ms, but not past the limit: 100 ms after the request the next turn is
      // at 105 ms, and 248 ms after it at 250 ms, when the close goes out regardless.
      return std::min(Clock::now() + std::chrono::milliseconds(5), closeRequestedAt_ + kCloseConfirmationWait);
    }
    writeCloseLocked(now, send);
    return drainUntil_;
  }
  if (error_) return drainUntil_;

  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      failLocked(errorFromLibrary(rv, "timer"));
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // An idle timeout ends the connection silently: no close is sent, and the draining time is
        // over at once.
        drainUntil_ = Clock::now();
      } else {
        ngtcp2_connection_close_error ccerr{};
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        pendingClose_ = ccerr;
        writeCloseLocked(now, send);
      }
      return drainUntil_;
    }
  }
  // Return receive credit for what readers consumed, and abandon what the application closed.
  if (consumedConnection_ > 0) {
    ngtcp2_conn_extend_max_offset(conn_, consumedConnection_);
    consumedConnection_ = 0;
  }
  for (auto& [id, stream] : streams_) {
    if (stream->consumedPending > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, stream->consumedPending);
      stream->consumedPending = 0;
    }
    if (stream->abandoned && !stream->closed && !stream->shutdownSent) {
      // A stream whose end was sent keeps delivering its data; only reading stops.
      if (stream->finRequested) {
        if (!stream->finReceived) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
      } else {
        // With no end requested, both directions stop: the peer gets a reset and a request to stop
        // sending.
        ngtcp2_conn_shutdown_stream(conn_, id, 0);
      }
      stream->shutdownSent = true;
    }
  }
  const bool more = writePacketsLocked(now, send);
  if (error_) return drainUntil_;
  // The burst limit was reached, so more may be waiting: the loop is asked to come back at once.
  if (more) return Clock::now();
  return fromTimestamp(ngtcp2_conn_get_expiry(conn_));
}

// Writes packets until ngtcp2 has nothing to send, congestion control holds it back or the burst
// limit is reached; it returns true only in the last case. One packet can carry data of several
// streams, because the same buffer is passed in again until ngtcp2 returns a finished packet. That
// buffer is reused for the next packet, so send must have used or copied the bytes when it
// returns.
bool ConnectionImpl::writePacketsLocked(std::uint64_t now,
                                        const std::function<void(const std::uint8_t*, std::size_t)>& send) {
  std::uint8_t packet[kMaxUdpPayload + 100];
  const std::size_t maxPayload = std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxUdpPayload);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // ngtcp2's send quantum limits one burst: 14,520 bytes with payloads of 1,452 allow 10 packets.
  // A quantum smaller than one payload still allows one, or nothing would go out.
  const std::size_t maxPackets = std::max<std::size_t>(1, quantum / maxPayload);
  std::size_t packets = 0;
  ngtcp2_vec vecs[16];

  // Streams with something to send, in id order; each is written until it blocks or is done.
  auto& ready = readyStreams_;
  ready.clear();
  for (auto& [id, stream] : streams_) {
    const bool hasData = stream->sentOffset < stream->sendEnd;
    const bool wantsFin = stream->finRequested && !stream->finSent;
    // An abandoned stream without a requested end is shut down by service(), so its unsent bytes
    // are left out.
    const bool writable = !stream->abandoned || stream->finRequested;
    if ((hasData || wantsFin) && !stream->writeBlocked && !stream->closed && writable) ready.push_back(stream);
  }
  std::size_t next = 0;
  while (true) {
    // Once the ready streams are through, the calls go on with stream ID -1, which adds no stream
    // data but lets ngtcp2 finish the packet under way and send acknowledgements and other frames.
    StreamState* stream = next < ready.size() ? ready[next].get() : nullptr;
    std::size_t vecCount = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t streamId = -1;
    if (stream != nullptr) {
      streamId = stream->id;
      // The unsent bytes, from sentOffset on; they stay in place until acknowledged.
      std::span<const std::byte> pieces[std::size(vecs)];
      // The queue's front is the oldest unacknowledged byte, at sendBase. With sendBase 1,000,
      // sentOffset 1,500 and sendEnd 4,000, the pieces start 500 bytes in and cover up to 2,500
      // unsent bytes. When only the end is left to send, there are no pieces.
      vecCount = stream->sendQueue.gather(stream->sentOffset - stream->sendBase, pieces);
      for (std::size_t i = 0; i < vecCount; ++i) {
        vecs[i].base = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(pieces[i].data()));
        vecs[i].len = pieces[i].size();
      }
      if (stream->finRequested) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, packet, maxPayload, &written, flags,
                                                     streamId, vecs, vecCount, now);
    // written stays at -1 unless ngtcp2 took something for the stream; 0 counts, as an end sent
    // without bytes. This comes before the look at n, because data has also been taken when n is
    // NGTCP2_ERR_WRITE_MORE.
    if (stream != nullptr && written >= 0) {
      stream->sentOffset += static_cast<std::uint64_t>(written);
      if (stream->finRequested && stream->sentOffset == stream->sendEnd) stream->finSent = true;
      const bool done = stream->sentOffset == stream->sendEnd && (!stream->finRequested || stream->finSent);
      if (done) ++next;
    }
    if (n < 0) {
      // The packet still has room, and ngtcp2 expects the next call to continue it, so the loop
      // must not be left here.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Keeps the stream out of later passes until onExtendMaxStreamData() clears the flag; the
        // other streams still get their turn in this one.
        stream->writeBlocked = true;
        ++next;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (!stream->writeError) stream->writeError = streamGone();
        stream->changed.notify_all();
        ++next;
        continue;
      }
      failLocked(errorFromLibrary(static_cast<int>(n), "write packet"));
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      pendingClose_ = ccerr;
      return false;
    }
    if (n == 0) {
      // ngtcp2 paces its sending from this time, so it is told once at the end of a burst and not
      // for each packet.
      ngtcp2_conn_update_pkt_tx_time(conn_, now);
      return false;  // nothing more, or held back by congestion control until the next expiry
    }
    send(packet, static_cast<std::size_t>(n));
    if (++packets >= maxPackets) {
      ngtcp2_conn_update_pkt_tx_time(conn_, now);
      return true;
    }
  }
}

void ConnectionImpl::writeCloseLocked(std::uint64_t now,
                                      const std::function<void(const std::uint8_t*, std::size_t)>& send) {
  ngtcp2_connection_close_error ccerr{};
  // ngtcp2 keeps a pointer to the reason: it must outlive the write below.
  const auto request = std::exchange(closeRequest_, std::nullopt);
  if (request) {
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, request->first, reinterpret_cast<const std::uint8_t*>(request->second.data()), request->second.size());
  } else if (pendingClose_) {
    ccerr = *pendingClose_;
  }
  pendingClose_.reset();
  const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  drainUntil_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(3 * pto);
  // No further close is written once either side's has gone through, but the draining time above
  // is set all the same.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  std::uint8_t packet[kMaxUdpPayload + 100];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, packet, kMaxUdpPayload, &ccerr, now);
  if (n > 0) send(packet, static_cast<std::size_t>(n));
}

// ---- Callbacks (loop thread, under mu_) ----

int ConnectionImpl::onHandshakeConfirmed() {
  // On a client this comes later than completion, as it takes the server's word that the handshake
  // is done; service() holds a requested close back for it.
  handshakeConfirmed_ = true;
  return 0;
}

int ConnectionImpl::onHandshakeCompleted() {
  handshakeDone_ = true;
  wakeConnectionLocked();
  return 0;
}

int ConnectionImpl::onRecvStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t length) {
  auto stream = streamLocked(id);
  if (!stream || stream->abandoned) {
    // Nobody reads it: give the credit straight back so the connection keeps flowing.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, length);
    ngtcp2_conn_extend_max_offset(conn_, length);
    return 0;
  }
  // No credit is returned here: service() gives it back as readers consume, so a slow reader holds
  // the peer to the stream's window.
  stream->recvQueue.append({reinterpret_cast<const std::byte*>(data), length});
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (fin) stream->finReceived = true;
  // Only a waiting reader needs waking; one that is busy finds the bytes on its next read.
  if (stream->readerWaiting || fin) wakeStreamLocked(stream);
  return 0;
}

int ConnectionImpl::onAckedStreamData(std::int64_t id, std::uint64_t, std::uint64_t length) {
  auto stream = streamLocked(id);
  if (!stream) return 0;
  // ngtcp2 reports acknowledged bytes in offset order without gaps, so adding length keeps
  // sendBase at the queue's front. The bytes may not go earlier, because ngtcp2 can send them
  // again from this same memory.
  stream->sendBase += length;
  stream->sendQueue.drop(length);
  // A blocked writer wakes once the room it waits for is there, not at every acknowledgement.
  if (stream->writerNeeds > 0 && config_.sendBufferBytes - (stream->sendEnd - stream->sendBase) >= stream->writerNeeds) {
    wakeStreamLocked(stream);
  }
  return 0;
}

int ConnectionImpl::onStreamOpen(std::int64_t id) {
  // Only two-way streams that the peer opens are taken in. Its one-way streams get no StreamState,
  // so onRecvStreamData() throws their bytes away and returns the credit.
  if (ngtcp2_conn_is_local_stream(conn_, id) || !ngtcp2_is_bidi_stream(id)) return 0;
  auto stream = std::make_shared<StreamState>();
  stream->id = id;
  streams_[id] = stream;
  incoming_.push_back(stream);
  wakeConnectionLocked();
  return 0;
}

int ConnectionImpl::onStreamClose(std::int64_t id, std::uint64_t code) {
  // ngtcp2 leaves the peer's stream credit to the application: each stream the peer opened gives
  // one back when it closes, or a long-lived connection stops taking new streams after the first
  // maxIncoming ones.
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  auto stream = streamLocked(id);
  if (!stream) return 0;
  stream->closed = true;
  // A reader whose stream arrived whole gets no error here, nor does a writer whose end was sent.
  // The erase below gives up only the map's share: a caller that still holds the stream keeps its
  // buffered bytes.
  if (!stream->finReceived && !stream->readError) {
    stream->readError = base::Error("quic: stream closed with code " + std::to_string(code)).withKind(base::Kind::ConnectionReset);
  }
  if (!stream->finSent && !stream->writeError) stream->writeError = streamGone();
  streams_.erase(id);
  wakeStreamLocked(stream);
  return 0;
}

int ConnectionImpl::onStreamReset(std::int64_t id, std::uint64_t code) {
  // Ends reading only, and keeps an earlier read error; onStreamStopSending() does the same for
  // writing.
  if (auto stream = streamLocked(id); stream && !stream->readError) {
    stream->readError =
        base::Error("quic: stream reset by peer with code " + std::to_string(code)).withKind(base::Kind::ConnectionReset);
    wakeStreamLocked(stream);
  }
  return 0;
}

int ConnectionImpl::onStreamStopSending(std::int64_t id, std::uint64_t code) {
  if (auto stream = streamLocked(id); stream && !stream->writeError) {
    stream->writeError = base::Error("quic: peer stopped reading the stream with code " + std::to_string(code))
                             .withKind(base::Kind::ConnectionReset);
    wakeStreamLocked(stream);
  }
  return 0;
}

int ConnectionImpl::onExtendMaxLocalStreams() {
  wakeConnectionLocked();
  return 0;
}

int ConnectionImpl::onExtendMaxStreamData(std::int64_t id) {
  if (auto stream = streamLocked(id)) stream->writeBlocked = false;
  return 0;
}

int ConnectionImpl::onStatelessReset() {
  statelessReset_ = true;
  return 0;
}

// ---- Caller side ----

base::Status ConnectionImpl::waitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                        const base::Context* ctx, Clock::time_point deadline,
                                        const std::function<bool()>& ready) {
  // ready() is tested first, so a condition already met wins over a cancelled context or a passed
  // deadline, and it is tested again after each wake-up, which may be spurious. The caller must
  // hold lock; it is released only while waiting.
  while (!ready()) {
    if (ctx != nullptr && ctx->done().closed()) return base::fail(ctx->err().value_or(base::cancelledError()));
    if (Clock::now() >= deadline) return base::fail(base::deadlineExceededError());
    // time_point::max() means no deadline. It is kept from wait_until(), where converting it to
    // another clock could overflow.
    if (deadline == Clock::time_point::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
  return {};
}

base::Status ConnectionImpl::waitHandshake(const base::Context& ctx) {
  // Locking mu_ in the callback closes a gap: without it the notification could fall between the
  // check in waitLocked() and the wait, and be lost. Subscribing comes before taking mu_, since a
  // callback run at once would otherwise deadlock; lock, declared later, is also released before
  // wake is destroyed.
  auto wake = ctx.done().subscribe([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto waited = waitLocked(lock, changed_, &ctx, Clock::time_point::max(), [&] { return handshakeDone_ || error_; });
  if (!waited) return waited;
  // An error wins even when the handshake has completed, so a connection that has already failed
  // is not reported as ready.
  if (error_) return base::fail(*error_);
  return {};
}

}  // namespace quic::detail
