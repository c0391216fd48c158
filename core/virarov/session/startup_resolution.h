// Start-up endpoint resolution: the STUN servers for the direct-path worker, the TURN servers for
// the data plane and the pre-resolved relay endpoints for the relay worker. Never fails: a lookup
// that fails or runs out of time gives no address.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/mgmt_client/network_map.h"
#include "core/virarov/model/turn_uri/turn_server_config.h"
#include "core/virarov/session/protected_dns.h"
#include "core/virarov/session/startup.h"

namespace orvane::virarov::session {

inline constexpr std::size_t kMaxStunServers = 4;

boost::asio::awaitable<std::vector<SocketAddr>> resolve_stun_endpoints(
    std::vector<mgmt_client::network_map::HostConfig> stun, std::vector<IpAddr> host_dns,
    ProtectHook hook, SocketAddr local, async::SteadyTime deadline,
    std::shared_ptr<async::Clock> clock);

boost::asio::awaitable<std::vector<model::TurnServerConfig>> resolve_turn_servers(
    std::vector<mgmt_client::network_map::TurnConfig> turn, std::vector<IpAddr> host_dns,
    ProtectHook hook, async::SteadyTime deadline, std::shared_ptr<async::Clock> clock);

boost::asio::awaitable<RelayResolution> resolve_management_relays(
    async::SteadyTime budget, std::vector<IpAddr> host_dns, ProtectHook hook,
    std::optional<mgmt_client::network_map::RelayConfig> relay,
    std::shared_ptr<async::Clock> clock);

}  // namespace orvane::virarov::session
