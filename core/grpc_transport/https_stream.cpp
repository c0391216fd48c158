/*
 * Opens a TLS stream offering "http/1.1" to an https URL through addresses resolved beforehand. It
 * checks the URL, address list and server name first, so bad input fails before a socket is
 * opened, then connects through the protector and runs the handshake on that socket. Detailed
 * errors are reduced to ProtectedHttpsError values.
 */
#include "core/grpc_transport/https_stream.h"

#include "core/grpc_transport/trust_anchors.h"

namespace orvane::grpc_transport {

namespace asio = boost::asio;

std::string_view to_string(ProtectedHttpsError error) {
  switch (error) {
    case ProtectedHttpsError::InvalidEndpoint:
      return "invalid HTTPS endpoint";
    case ProtectedHttpsError::NoResolvedAddress:
      return "no resolved address was supplied";
    case ProtectedHttpsError::Protect:
      return "HTTPS socket protection failed";
    case ProtectedHttpsError::Connect:
      return "protected HTTPS connection failed";
    case ProtectedHttpsError::TlsHandshake:
      return "protected HTTPS TLS handshake failed";
  }
  return {};
}

asio::awaitable<tl::expected<std::unique_ptr<TlsStream>, ProtectedHttpsError>>
connect_https_stream_resolved(std::string_view url, std::vector<Endpoint> addresses,
                              SharedProtector protector, HttpsStreamOptions options) {
  using E = ProtectedHttpsError;
  auto uri = parse_uri(url);
  if (!uri || !uri->is_https()) co_return tl::unexpected(E::InvalidEndpoint);
  // Comes after the scheme check, so a non-https URL with no addresses reports InvalidEndpoint.
  if (addresses.empty()) co_return tl::unexpected(E::NoResolvedAddress);
  if (!uri->authority) co_return tl::unexpected(E::InvalidEndpoint);
  auto name = tls_server_name(*uri);
  // An unusable server name counts as a handshake failure, although no connection was tried.
  if (!name) co_return tl::unexpected(E::TlsHandshake);

  auto list = std::make_shared<const std::vector<Endpoint>>(std::move(addresses));
  auto socket = co_await connect_uri(*uri, std::move(protector), list, options.clock);
  if (!socket) {
    // Connector failures other than Protect, such as Resolve or NoAddresses, all become Connect.
    co_return tl::unexpected(socket.error().kind == ConnectorError::Kind::Protect ? E::Protect
                                                                                  : E::Connect);
  }
  auto context =
      make_tls_context({"http/1.1"}, options.extra_roots_pem.value_or(extra_trust_anchors()));
  auto tls = co_await tls_handshake(std::move(*socket), std::move(context), *name);
  if (!tls) co_return tl::unexpected(E::TlsHandshake);
  co_return std::move(*tls);
}

}  // namespace orvane::grpc_transport
