// Name resolution for a generation's own endpoints: only the host's DNS servers (at most four,
// port 53, UDP and TCP), every socket handed to the platform's protection before use, bounded by
// a deadline; and the hooks that protect the management transport's and the DNS sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/grpc_transport/protected_dns.h"
#include "core/grpc_transport/socket_protector.h"
#include "core/virarov/control/control_diag_cell.h"
#include "core/virarov/model/events/error.h"
#include "core/virarov/model/platform/platform.h"
#include "lib/async/clock.h"

namespace orvane::virarov::session {

using IpAddr = model::platform::IpAddr;
using SocketAddr = model::platform::SocketAddr;
// True when the platform protected (excluded from the tunnel) the socket.
using ProtectHook = std::shared_ptr<std::function<bool(std::int32_t)>>;

inline constexpr std::size_t kMaxHostDnsServers = 4;
inline constexpr std::size_t kMaxAddressesPerHost = 8;

// Drops unspecified and multicast addresses and repeats; keeps the first four, in order.
std::vector<IpAddr> sanitize_host_dns(const std::vector<IpAddr>& servers);

ProtectHook platform_protect_hook(std::shared_ptr<model::platform::Platform> platform);

// The management transport's protection over the platform.
class PlatformSocketProtector final : public grpc_transport::SocketProtector {
 public:
  explicit PlatformSocketProtector(std::shared_ptr<model::platform::Platform> platform)
      : platform_(std::move(platform)) {}
  // "platform rejected socket protection" on refusal.
  tl::expected<void, grpc_transport::ProtectError> protect(int descriptor) override;

 private:
  std::shared_ptr<model::platform::Platform> platform_;
};

// DNS sockets through the hook; a refusal fails the socket with
// "platform refused DNS socket protection".
class HookSocketProtector final : public grpc_transport::SocketProtector {
 public:
  explicit HookSocketProtector(ProtectHook hook) : hook_(std::move(hook)) {}
  tl::expected<void, grpc_transport::ProtectError> protect(int descriptor) override;

 private:
  ProtectHook hook_;
};

using Resolver = grpc_transport::ProtectedResolver;

// None for an empty list; otherwise a resolver over the first four servers.
std::optional<Resolver> explicit_resolver(const std::vector<IpAddr>& servers, ProtectHook hook,
                                          std::shared_ptr<async::Clock> clock);

// The earlier of the start-up deadline and now + 5 s.
async::SteadyTime control_dns_deadline(const async::Clock& clock, async::SteadyTime startup);

// An address literal resolves to itself; otherwise at most eight distinct addresses from the
// resolver before the deadline. Never an error: every failure gives an empty list.
boost::asio::awaitable<std::vector<IpAddr>> resolve_host_ips(const async::Clock& clock,
                                                             async::SteadyTime deadline,
                                                             std::string host,
                                                             std::optional<Resolver> resolver);

// The management or rendezvous URL's addresses with its port.
boost::asio::awaitable<tl::expected<std::vector<SocketAddr>, model::error::Error>>
resolve_control_endpoints(std::string url, std::vector<IpAddr> host_dns, ProtectHook hook,
                          async::SteadyTime deadline, std::shared_ptr<async::Clock> clock);

model::error::Error no_addresses_error();

void record_host_dns_resolve(
    control::ControlDiagCell& cell, const std::vector<IpAddr>& servers,
    const tl::expected<std::vector<SocketAddr>, model::error::Error>& result);

std::vector<std::string> address_texts(const std::vector<IpAddr>& servers);

}  // namespace orvane::virarov::session
