// A TLS byte stream (ALPN "http/1.1") to an HTTPS endpoint over protected sockets, for the
// identity provider's HTTP/1.1 requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/grpc_transport/protected_socket.h"
#include "core/grpc_transport/tls.h"

namespace orvane::grpc_transport {

enum class ProtectedHttpsError {
  InvalidEndpoint,
  NoResolvedAddress,
  Protect,
  Connect,
  TlsHandshake
};

std::string_view to_string(ProtectedHttpsError error);

struct HttpsStreamOptions {
  // PEM roots added to the built-in ones; the process-wide setting when none.
  std::optional<std::string> extra_roots_pem;
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
};

// Connects to `addresses` (each with the port to dial) and completes a handshake for the URL's
// host. A bracketed IPv6 host is used without its brackets, as an IP server name.
boost::asio::awaitable<tl::expected<std::unique_ptr<TlsStream>, ProtectedHttpsError>>
connect_https_stream_resolved(std::string_view url, std::vector<Endpoint> addresses,
                              SharedProtector protector, HttpsStreamOptions options = {});

}  // namespace orvane::grpc_transport
