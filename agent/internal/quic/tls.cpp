/*
 * Loads PEM texts into GnuTLS credentials and builds client or server sessions on them, set up for
 * ngtcp2 to run the handshake. Credentials::make comes first, since makeSession passes its handle
 * to the session. GnuTLS keeps that pointer without copying, so the Credentials must outlive each
 * session using it.
 */
#include "agent/internal/quic/tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace quic::detail {

namespace {

// AES-GCM first: GnuTLS's ChaCha20-Poly1305 is far slower on CPUs with AES instructions.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// Borrows the text without copying, so the string must outlive the datum. The cast only satisfies
// the C struct; the calls here just read.
gnutls_datum_t datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

}  // namespace

base::Error gnutlsError(std::string_view what, int code) {
  return base::Error(std::string(what) + ": " + gnutls_strerror(code));
}

base::Result<std::shared_ptr<Credentials>> Credentials::make(const TlsConfig& tls, bool server) {
  // Owned from the start, so an early return frees what was allocated.
  auto credentials = std::shared_ptr<Credentials>(new Credentials());
  if (int rc = gnutls_certificate_allocate_credentials(&credentials->cred_); rc < 0) {
    return base::fail(gnutlsError("allocate TLS credentials", rc));
  }
  // A client with neither text goes without a certificate. A server, or a client with only one of
  // the two, still goes to the loader, which reports the missing half here rather than during a
  // handshake.
  if (!tls.certificatePEM.empty() || !tls.privateKeyPEM.empty() || server) {
    const auto cert = datum(tls.certificatePEM);
    const auto key = datum(tls.privateKeyPEM);
    if (int rc = gnutls_certificate_set_x509_key_mem2(credentials->cred_, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
        rc < 0) {
      return base::fail(gnutlsError("load certificate and key", rc));
    }
  }
  const auto roots = datum(tls.rootsPEM);
  // The number of certificates loaded, or a negative error code. Zero is refused below too, as no
  // peer could be verified.
  const int added = tls.rootsPEM.empty()
                        ? 0
                        : gnutls_certificate_set_x509_trust_mem(credentials->cred_, &roots, GNUTLS_X509_FMT_PEM);
  if (added < 0) return base::fail(gnutlsError("load trusted roots", added));
  if (added == 0) return base::fail("no trusted root certificates");
  return credentials;
}

Credentials::~Credentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

base::Result<gnutls_session_t> makeSession(const Credentials& credentials, const TlsConfig& tls, bool server,
                                           void* connRef) {
  gnutls_session_t session = nullptr;
  // QUIC does not use the TLS EndOfEarlyData message.
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rc = gnutls_init(&session, flags); rc < 0) return base::fail(gnutlsError("start TLS session", rc));
  // For failures after gnutls_init: frees the session, which the caller never receives.
  const auto fail = [&](std::string_view what, int rc) {
    gnutls_deinit(session);
    return base::fail(gnutlsError(what, rc));
  };
  if (int rc = gnutls_priority_set_direct(session, kPriority, nullptr); rc < 0) return fail("set TLS priorities", rc);
  if (server) {
    if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return fail("configure QUIC TLS", GNUTLS_E_INTERNAL_ERROR);
  } else if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    return fail("configure QUIC TLS", GNUTLS_E_INTERNAL_ERROR);
  }
  // ngtcp2's TLS callbacks find the connection through this pointer, so it must stay valid while
  // the session is in use.
  gnutls_session_set_ptr(session, connRef);
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.handle()); rc < 0) {
    return fail("set TLS credentials", rc);
  }
  const gnutls_datum_t alpn = datum(tls.alpn);
  const unsigned alpnFlags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if (int rc = gnutls_alpn_set_protocols(session, &alpn, 1, alpnFlags); rc < 0) return fail("set ALPN", rc);
  if (server) {
    gnutls_certificate_server_set_request(session,
                                          tls.requireClientCertificate ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
    gnutls_session_set_verify_cert(session, nullptr, 0);
  } else {
    if (!tls.serverName.empty()) {
      if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, tls.serverName.data(), tls.serverName.size());
          rc < 0) {
        return fail("set server name", rc);
      }
    }
    // With no name, only the chain is checked. GnuTLS keeps the name's pointer, so tls.serverName
    // must stay unchanged through the handshake.
    gnutls_session_set_verify_cert(session, tls.serverName.empty() ? nullptr : tls.serverName.c_str(), 0);
  }
  // The caller now owns the session and must deinit it.
  return session;
}

}  // namespace quic::detail
