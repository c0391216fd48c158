/*
 * Turns a URI into a verified client TLS stream over a protected TCP socket. A call first derives
 * the server name from the URI, so an unusable host fails before any connection is opened; it then
 * connects through the plain connector and runs the handshake on the socket it gets. The name
 * decides how the peer's certificate is checked, while one shared context carries the roots, the
 * protocol floor and the ALPN list. Failures come back as values tagged with the step that failed.
 */
#include "core/grpc_transport/tls.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/grpc_transport/trust_anchors.h"

namespace orvane::grpc_transport {

namespace asio = boost::asio;
using asio::ip::tcp;

// Reads just the field that belongs to kind; the other fields keep their defaults and carry no
// meaning.
std::string TlsConnectorError::message() const {
  switch (kind) {
    case Kind::Tcp:
      return tcp.message();
    case Kind::InvalidServerName:
      return "invalid TLS server name: " + host;
    case Kind::Handshake:
      return "TLS handshake failed: " + handshake.message();
  }
  return {};
}

std::string TlsConnectorError::redacted() const {
  switch (kind) {
    case Kind::Tcp:
      return tcp.redacted();
    case Kind::InvalidServerName:
      return "invalid TLS server name";
    case Kind::Handshake:
      return "TLS handshake failed";
  }
  return {};
}

bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view body = host;
  // One trailing dot, the root of a fully qualified name, is allowed; a second one is left in the
  // body and fails below.
  if (body.back() == '.') body.remove_suffix(1);
  if (body.empty()) return false;
  std::string_view last;
  std::size_t start = 0;
  // The inclusive bound gives a body that still ends in a dot one more turn: "a.." is cut to "a.",
  // start reaches 2, and the empty label found there is refused.
  while (start <= body.size()) {
    auto dot = body.find('.', start);
    auto label =
        body.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

tl::expected<ServerName, TlsConnectorError> tls_server_name(const Uri& uri) {
  auto host = normalized_uri_host(uri);
  if (!host)
    return tl::unexpected(TlsConnectorError{TlsConnectorError::Kind::Tcp, host.error(), {}, {}});
  if (valid_dns_name(*host)) return ServerName{ServerName::Kind::Dns, *host};
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are dropped;
  // only the return value matters.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host->c_str(), buf) == 1 || inet_pton(AF_INET6, host->c_str(), buf) == 1) {
    return ServerName{ServerName::Kind::Ip, *host};
  }
  TlsConnectorError e;
  e.kind = TlsConnectorError::Kind::InvalidServerName;
  e.host = *host;
  return tl::unexpected(e);
}

bool accepts_tls_server_name(const Uri& uri) {
  return tls_server_name(uri).has_value();
}

// A bare path parses as a URI but has no authority, so it yields false as well.
bool accepts_tls_server_name(std::string_view endpoint) {
  auto uri = parse_uri(endpoint);
  return uri && accepts_tls_server_name(*uri);
}

std::shared_ptr<asio::ssl::context> make_tls_context(const std::vector<std::string>& alpn,
                                                     const std::string& extra_roots_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // The context takes ownership of the store.
  SSL_CTX_set_cert_store(native, build_root_store(extra_roots_pem));
  // This checks the certificate chain only. The expected name differs per connection, so
  // tls_handshake sets it on the session, not on this shared context.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // ALPN wants each name preceded by its length in one byte: "h2" becomes the three bytes 2, 'h',
  // '2'. Names must therefore be 1 to 255 bytes long.
  std::string wire;
  for (const auto& p : alpn) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  return ctx;
}

asio::awaitable<tl::expected<std::unique_ptr<TlsStream>, IoError>> tls_handshake(
    tcp::socket socket, std::shared_ptr<asio::ssl::context> context, const ServerName& name) {
  auto tls = std::make_unique<TlsStream>(std::move(context), std::move(socket));
  SSL* ssl = tls->stream.native_handle();
  bool configured = false;
  // Has to happen before the handshake: without the name or address check, a valid certificate
  // issued for a different host would be accepted.
  if (name.kind == ServerName::Kind::Dns) {
    configured = SSL_set_tlsext_host_name(ssl, name.name.c_str()) == 1 &&
                 SSL_set1_host(ssl, name.name.c_str()) == 1;
  } else {
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.name.c_str()) == 1;
  }
  if (!configured) co_return tl::unexpected(IoError::other("TLS session setup failed"));
  boost::system::error_code ec;
  // The redirected error code makes a failed handshake return normally instead of throwing, so it
  // can be handed back as a value.
  co_await tls->stream.async_handshake(asio::ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    boost::system::error_code ignored;
    tls->stream.lowest_layer().close(ignored);
    co_return tl::unexpected(IoError::from(ec));
  }
  co_return tls;
}

ProtectedConnector::ProtectedConnector(SharedProtector protector,
                                       std::optional<AddressList> addresses,
                                       std::shared_ptr<async::Clock> clock)
    : protector_(std::move(protector)),
      addresses_(std::move(addresses)),
      clock_(std::move(clock)) {}

asio::awaitable<tl::expected<tcp::socket, ConnectorError>> ProtectedConnector::call(
    const Uri& uri) const {
  // From here on the coroutine uses its own copies, not the connector's members. The URI is still
  // a reference, which the caller keeps alive until the connection completes.
  auto protector = protector_;
  auto addresses = addresses_;
  auto clock = clock_;
  co_return co_await connect_uri(uri, protector, addresses, clock);
}

// Runs as a default argument on each with_addresses call, so a changed setting reaches connectors
// built later, not existing ones.
std::string TlsProtectedConnector::extra_roots_default() {
  return extra_trust_anchors();
}

TlsProtectedConnector TlsProtectedConnector::with_addresses(SharedProtector protector,
                                                            AddressList addresses,
                                                            std::string extra_roots_pem,
                                                            std::shared_ptr<async::Clock> clock) {
  return TlsProtectedConnector(
      ProtectedConnector(std::move(protector), std::move(addresses), std::move(clock)),
      make_tls_context({"h2"}, extra_roots_pem));
}

asio::awaitable<tl::expected<std::unique_ptr<TlsStream>, TlsConnectorError>>
TlsProtectedConnector::call(const Uri& uri) const {
  const Uri target = uri;
  const ProtectedConnector tcp = tcp_;
  const auto config = tls_config_;
  auto name = tls_server_name(target);
  if (!name) co_return tl::unexpected(name.error());
  auto socket = co_await tcp.call(target);
  if (!socket)
    co_return tl::unexpected(
        TlsConnectorError{TlsConnectorError::Kind::Tcp, socket.error(), {}, {}});
  auto tls = co_await tls_handshake(std::move(*socket), config, *name);
  if (!tls) {
    TlsConnectorError e;
    e.kind = TlsConnectorError::Kind::Handshake;
    e.handshake = tls.error();
    co_return tl::unexpected(e);
  }
  co_return std::move(*tls);
}

}  // namespace orvane::grpc_transport
