// The trust anchors of every TLS connection of the transport: the public web roots built in at
// build time, plus extra roots that a deployment (a self-hosted server with a private CA) or a
// test configures. The operating system's default verify paths are never used.
#pragma once

#include <string>
#include <string_view>

#include <openssl/ossl_typ.h>

namespace orvane::grpc_transport {

// The built-in roots, PEM.
std::string_view builtin_trust_anchors_pem();

// Process-wide setting: PEM roots added to every TLS configuration built after the call.
void set_extra_trust_anchors(std::string pem);
std::string extra_trust_anchors();

// A new store with the built-in roots and `extra_pem`. Unparsable extra PEM adds nothing.
// The caller owns the result (X509_STORE_free), or hands it to an SSL_CTX.
X509_STORE* build_root_store(std::string_view extra_pem);

}  // namespace orvane::grpc_transport
