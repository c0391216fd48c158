// The protected gRPC channel of the management and rendezvous clients: HTTPS only, every
// connection made through raced, protected TCP and TLS with ALPN "h2".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/grpc_transport/protected_socket.h"
#include "core/grpc_transport/tls.h"
#include "lib/grpc/channel.h"

namespace orvane::grpc_transport {

struct TransportError {
  enum class Kind { InvalidEndpoint, InsecureTransport, NoResolvedAddresses, Connect };
  Kind kind = Kind::Connect;
  // Connect: the connector's error, or none when the connect limit passed first.
  std::optional<TlsConnectorError> cause;
  bool timed_out = false;

  // Carries no endpoint and no address: the cause stays in `cause`.
  std::string message() const;
  // What logs show for a failed connection.
  std::string redacted() const;
};

// The channel settings every channel gets; tests shorten them and inject a clock.
struct ChannelSettings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(10);
  bool keepalive_while_idle = true;
  std::size_t max_receive_message_size = 16 * 1024 * 1024;
  // PEM roots added to the built-in ones; the process-wide setting when none.
  std::optional<std::string> extra_roots_pem;
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
};

using Channel = std::shared_ptr<rpc::Channel>;

// Opens a channel to `endpoint` (an https URI) through exactly `addresses` (each with its own
// port). Connects at once; later calls reconnect through the same addresses when the
// connection is lost.
boost::asio::awaitable<tl::expected<Channel, TransportError>> connect_https_resolved(
    std::string_view endpoint, std::vector<Endpoint> addresses, SharedProtector protector,
    ChannelSettings settings = {});

boost::asio::awaitable<tl::expected<Channel, TransportError>> connect_https_with_addresses(
    std::string_view endpoint, SharedProtector protector, AddressList addresses,
    ChannelSettings settings = {});

}  // namespace orvane::grpc_transport
