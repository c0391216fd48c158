/*
 * Prepares a client-side SSL object that verifies one server name, and sorts the results of later
 * SSL calls into "carry on" or a Failure.
 */
#include "lib/tls/session.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace tls::detail {

tl::expected<SslPtr, Error> new_session(const ClientConfig& config, const ServerName& name) {
  SslPtr ssl(SSL_new(config.native()));
  if (!ssl) return tl::unexpected(Error::Session);
  // The parameters belong to this session, so the name does not touch the shared context.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  bool ok = true;
  if (name.is_ip()) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.text().c_str()) == 1;
  } else {
    // Refuses patterns such as "w*.example.com"; "*.example.com" still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl.get(), name.text().c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, name.text().c_str(), name.text().size()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return tl::unexpected(Error::InvalidServerName);
  }
  SSL_set_connect_state(ssl.get());
  return ssl;
}

std::optional<Failure> failure_of(SSL* ssl, int ret) {
  // Must come before ERR_clear_error, because SSL_get_error consults the error queue.
  const int err = SSL_get_error(ssl, ret);
  switch (err) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return std::nullopt;
    case SSL_ERROR_ZERO_RETURN:
      return Failure::Closed;
    default:
      break;
  }
  ERR_clear_error();
  if (SSL_get_verify_result(ssl) != X509_V_OK) return Failure::CertificateRefused;
  return Failure::Protocol;
}

}  // namespace tls::detail
