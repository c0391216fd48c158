// What the TLS and DTLS clients share: session set-up for a server name and the mapping of
// OpenSSL's outcomes onto Failure.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>

#include "lib/tls/tls.h"

namespace tls::detail {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A client session of `config` that checks the certificate against `name`; SNI for DNS names.
tl::expected<SslPtr, Error> new_session(const ClientConfig& config, const ServerName& name);

// Outcome of an SSL_* call that returned `ret`: nothing when it only needs more input.
std::optional<Failure> failure_of(SSL* ssl, int ret);

}  // namespace tls::detail
