// DNS resolution whose every UDP and TCP socket passes the socket-protection hook before its
// first packet, over an updatable list of name servers or the host's resolver configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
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

// The hook that the DNS library calls for each socket it opens, right after creating it and
// before it binds a destination or sends; a refusal fails that socket's exchange with
// "socket protection failed".
class ProtectedRuntimeProvider {
 public:
  explicit ProtectedRuntimeProvider(SharedProtector protector) : protector_(std::move(protector)) {}
  // 0 to go on, -1 to fail the socket.
  int configure_socket(int descriptor) const;

 private:
  SharedProtector protector_;
};

class ProtectedResolver {
 public:
  // Each address is one name server on port 53 (UDP, then TCP for truncated answers), in order.
  static tl::expected<ProtectedResolver, ProtectedDnsError> from_name_servers(
      std::vector<boost::asio::ip::address> servers, SharedProtector protector);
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
  ProtectedResolver(Config config, SharedProtector protector)
      : config_(std::move(config)),
        provider_(std::make_shared<ProtectedRuntimeProvider>(std::move(protector))) {}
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
