// TLS over protected TCP: server-name rules, the client configuration, and the connectors.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <tl/expected.hpp>

#include "core/grpc_transport/errors.h"
#include "core/grpc_transport/protected_socket.h"
#include "core/grpc_transport/uri.h"

namespace orvane::grpc_transport {

struct TlsConnectorError {
  enum class Kind { Tcp, InvalidServerName, Handshake };
  Kind kind = Kind::Tcp;
  ConnectorError tcp;  // Tcp
  std::string host;    // InvalidServerName
  IoError handshake;   // Handshake

  std::string message() const;
  // Without host, address or peer text.
  std::string redacted() const;
};

struct ServerName {
  enum class Kind { Dns, Ip };
  Kind kind = Kind::Dns;
  std::string name;  // a DNS name as written, or the IP address text
};

// A DNS name gets SNI and a host-name check; an IP literal no SNI and an IP check.
tl::expected<ServerName, TlsConnectorError> tls_server_name(const Uri& uri);
bool accepts_tls_server_name(const Uri& uri);
// The same rule for an endpoint text; false when it is no URI.
bool accepts_tls_server_name(std::string_view endpoint);
bool valid_dns_name(std::string_view host);

// TLS client configuration: built-in roots plus `extra_roots_pem`, the library's default versions
// and suites (TLS 1.2 and 1.3), no client certificate, the given ALPN list.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::vector<std::string>& alpn,
                                                            const std::string& extra_roots_pem);

// A client TLS stream over a protected TCP connection; keeps its configuration alive.
struct TlsStream {
  TlsStream(std::shared_ptr<boost::asio::ssl::context> ctx, boost::asio::ip::tcp::socket socket)
      : context(std::move(ctx)), stream(std::move(socket), *context) {}
  std::shared_ptr<boost::asio::ssl::context> context;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};

// Runs the client handshake for `name` over a connected socket.
boost::asio::awaitable<tl::expected<std::unique_ptr<TlsStream>, IoError>> tls_handshake(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context,
    const ServerName& name);

// Plain protected TCP to the URI's host through the given addresses (or a system resolution).
class ProtectedConnector {
 public:
  ProtectedConnector(SharedProtector protector, std::optional<AddressList> addresses,
                     std::shared_ptr<async::Clock> clock = async::SystemClock::shared());
  boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, ConnectorError>> call(
      const Uri& uri) const;
  std::string debug() const { return "ProtectedConnector"; }

 private:
  SharedProtector protector_;
  std::optional<AddressList> addresses_;
  std::shared_ptr<async::Clock> clock_;
};

// TLS over protected TCP with ALPN "h2": the connection service of the gRPC channel.
class TlsProtectedConnector {
 public:
  static TlsProtectedConnector with_addresses(
      SharedProtector protector, AddressList addresses,
      std::string extra_roots_pem = extra_roots_default(),
      std::shared_ptr<async::Clock> clock = async::SystemClock::shared());
  // One connection: server name, raced protected TCP, handshake. Each call holds its own
  // references, so calls may overlap and outlive the connector.
  boost::asio::awaitable<tl::expected<std::unique_ptr<TlsStream>, TlsConnectorError>> call(
      const Uri& uri) const;

  static std::string extra_roots_default();

 private:
  TlsProtectedConnector(ProtectedConnector tcp, std::shared_ptr<boost::asio::ssl::context> config)
      : tcp_(std::move(tcp)), tls_config_(std::move(config)) {}
  ProtectedConnector tcp_;
  std::shared_ptr<boost::asio::ssl::context> tls_config_;
};

}  // namespace orvane::grpc_transport
