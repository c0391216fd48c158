// DNS resolution whose every UDP and TCP socket passes the socket-protection hook before its
// first packet, over an updatable list of name servers or the host's resolver configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "core/grpc_transport/protected_socket.h"

namespace orvane::grpc_transport {

enum class ProtectedDnsError {
  SystemConfigurationUnavailable = 0,
  InvalidServerConfiguration = 1,
  ResolverInitialization = 2,
  LookupFailed = 3,
  NoAddresses = 4,
};

std::string_view to_string(ProtectedDnsError error);

using ServerList = std::shared_ptr<const std::vector<boost::asio::ip::address>>;

inline constexpr std::chrono::seconds kDnsTcpConnectTimeout{5};

// The sockets of the DNS resolver: each one passes the protection hook before its first packet
// (a TCP socket after its optional bind and before connect, a UDP socket right after bind). A
// refusal fails that socket with "socket protection failed" (permission denied).
class ProtectedRuntimeProvider {
 public:
  explicit ProtectedRuntimeProvider(
      SharedProtector protector, std::shared_ptr<async::Clock> clock = async::SystemClock::shared())
      : protector_(std::move(protector)), clock_(std::move(clock)) {}

  // A connected TCP stream to `server`, under `timeout` (5 s when none; a deadline that cannot be
  // represented means none). Fails with "DNS TCP connect timed out" when the limit passes first.
  boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, IoError>> connect_tcp(
      Endpoint server, std::optional<Endpoint> local,
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;
  // A UDP socket bound to `local`, never connected: the resolver addresses each datagram itself.
  boost::asio::awaitable<tl::expected<boost::asio::ip::udp::socket, IoError>> bind_udp(
      boost::asio::ip::udp::endpoint local, boost::asio::ip::udp::endpoint server) const;

  // The synchronous first steps of both, shared with the resolver library's socket hooks: a
  // non-blocking, close-on-exec descriptor, bound and protected (and TCP_NODELAY for TCP).
  tl::expected<int, IoError> open_tcp_socket(bool v6, const std::optional<Endpoint>& local) const;
  tl::expected<int, IoError> open_udp_socket(const boost::asio::ip::udp::endpoint& local) const;

  const std::shared_ptr<async::Clock>& clock() const { return clock_; }

 private:
  tl::expected<void, IoError> protect(int descriptor) const;
  SharedProtector protector_;
  std::shared_ptr<async::Clock> clock_;
};

class ProtectedResolver {
 public:
  // Each address is one name server on port 53 (UDP, then TCP for truncated answers), in order.
  // `clock` times the TCP connect limit.
  static tl::expected<ProtectedResolver, ProtectedDnsError> from_name_servers(
      std::vector<boost::asio::ip::address> servers, SharedProtector protector,
      std::shared_ptr<async::Clock> clock = async::SystemClock::shared());
  // The host's resolver configuration (servers, search list, options) from `resolv_conf`.
  static tl::expected<ProtectedResolver, ProtectedDnsError> from_system_config(
      SharedProtector protector, std::string resolv_conf = "/etc/resolv.conf");

  // A and AAAA records (IPv4 first), each in answer order, paired with `port`.
  boost::asio::awaitable<tl::expected<std::vector<Endpoint>, ProtectedDnsError>> resolve(
      std::string host, std::uint16_t port) const;

  std::string debug() const { return "ProtectedResolver(..)"; }

 private:
  struct Config {
    std::vector<boost::asio::ip::address> servers;
    std::vector<std::string> search;
    std::optional<int> ndots, timeout_ms, attempts;
  };
  static boost::asio::awaitable<tl::expected<std::vector<Endpoint>, ProtectedDnsError>>
  lookup_on_strand(Config config, std::shared_ptr<ProtectedRuntimeProvider> provider,
                   std::string host, std::uint16_t port);
  ProtectedResolver(Config config, SharedProtector protector,
                    std::shared_ptr<async::Clock> clock = async::SystemClock::shared())
      : config_(std::move(config)),
        provider_(std::make_shared<ProtectedRuntimeProvider>(std::move(protector),
                                                             std::move(clock))) {}
  Config config_;
  std::shared_ptr<ProtectedRuntimeProvider> provider_;
};

// Shared, updatable choice between explicit servers and the system configuration; copies share
// the content.
class ProtectedDnsSource {
 public:
  // Empty: the system configuration. Otherwise every text must be a numeric IPv4 or IPv6
  // address (no port, brackets, zone or white space).
  static tl::expected<ProtectedDnsSource, ProtectedDnsError> create(
      const std::vector<std::string>& servers);

  tl::expected<void, ProtectedDnsError> update_name_servers(
      std::vector<boost::asio::ip::address> servers);
  // The explicit list, or none for the system configuration.
  tl::expected<std::optional<ServerList>, ProtectedDnsError> snapshot() const;
  // An IP literal resolves to itself without any traffic; otherwise a fresh resolver over the
  // current snapshot looks the name up.
  boost::asio::awaitable<tl::expected<std::vector<Endpoint>, ProtectedDnsError>> resolve(
      std::string host, std::uint16_t port, SharedProtector protector) const;

  // "ProtectedDnsSource { explicit_server_count: Some(N) | None }"; never an address.
  std::string debug() const;

  // Marks the content unusable, as after a writer failed mid-update.
  void poison();
  // Where the system configuration is read from.
  void set_system_config_path(std::string path);

 private:
  struct State;
  explicit ProtectedDnsSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvane::grpc_transport
