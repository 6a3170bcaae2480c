#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/quic/quic.h"

namespace quic::detail {

// Certificate credentials built from PEM texts: this side's key pair and the only trusted roots.
class Credentials {
 public:
  static base::Result<std::shared_ptr<Credentials>> make(const TlsConfig& tls, bool server);
  ~Credentials();
  gnutls_certificate_credentials_t handle() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// A TLS 1.3 session for QUIC, AES-GCM preferred, the one ALPN protocol mandatory, the peer's
// certificate verified against the roots (and, for a client, the server name).
base::Result<gnutls_session_t> makeSession(const Credentials& credentials, const TlsConfig& tls, bool server,
                                           void* connRef);

base::Error gnutlsError(std::string_view what, int code);

}  // namespace quic::detail
