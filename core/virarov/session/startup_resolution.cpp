/*
 * Turns configured STUN, TURN and relay names into addresses under a deadline, in coroutines that
 * take their arguments by value so these outlive each suspension. STUN and TURN names are looked
 * up one after another; relay names are looked up together, then collected. Entries that can't be
 * parsed or resolved are left out, so a result may be empty.
 */
#include "core/virarov/session/startup_resolution.h"

#include <algorithm>

#include <spdlog/spdlog.h>
#include <boost/asio/this_coro.hpp>

#include "core/relay_client/client.h"
#include "core/virarov/model/turn_uri/turn_uri.h"
#include "core/virarov/peer/socket/shared_udp_socket.h"
#include "core/virarov/session/endpoints.h"
#include "lib/async/task.h"
#include "lib/async/time.h"

namespace orvane::virarov::session {
namespace nm = mgmt_client::network_map;

boost::asio::awaitable<std::vector<SocketAddr>> resolve_stun_endpoints(
    std::vector<nm::HostConfig> stun, std::vector<IpAddr> host_dns, ProtectHook hook,
    SocketAddr local, async::SteadyTime deadline, std::shared_ptr<async::Clock> clock) {
  std::vector<SocketAddr> out;
  auto resolver = explicit_resolver(host_dns, hook, clock);
  // The index is bounded too, so entries past the fourth are not looked at even when earlier ones
  // were skipped: with a TCP entry first, at best three UDP entries are resolved.
  for (std::size_t i = 0; i < stun.size() && i < kMaxStunServers; ++i) {
    if (out.size() == kMaxStunServers) break;
    if (stun[i].protocol.kind != nm::HostProtocol::Kind::Udp) continue;
    auto split = connected::stun_host_port(stun[i].uri);
    if (!split) continue;
    auto lookup = resolve_host_ips(*clock, deadline, split->host, resolver);
    auto ips = co_await std::move(lookup);
    for (const auto& ip : ips) {
      // compose_direct_gather sends no request to a server whose family differs from the host
      // address, so such an address would be wasted.
      if (ip.family() != local.ip.family()) continue;
      const SocketAddr address{ip, split->port};
      // Two names may share an address; a repeat would use up one of the four places.
      if (std::find(out.begin(), out.end(), address) != out.end()) continue;
      out.push_back(address);
      if (out.size() == kMaxStunServers) break;
    }
  }
  // The gathered addresses pass through the same "stun:" parsing as the management's own
  // entries, so both reach the data plane in one form.
  std::vector<nm::HostConfig> entries;
  entries.reserve(out.size());
  for (const auto& address : out) {
    entries.push_back(nm::HostConfig{"stun:" + address.to_string(),
                                     nm::HostProtocol{nm::HostProtocol::Kind::Udp}});
  }
  co_return peer::socket::management_stun_endpoints(entries);
}

boost::asio::awaitable<std::vector<model::TurnServerConfig>> resolve_turn_servers(
    std::vector<nm::TurnConfig> turn, std::vector<IpAddr> host_dns, ProtectHook hook,
    async::SteadyTime deadline, std::shared_ptr<async::Clock> clock) {
  std::vector<model::TurnServerConfig> out;
  auto urls = model::turn_urls(std::span<const nm::TurnConfig>(turn));
  if (!urls) {
    spdlog::warn("TURN configuration rejected; no TURN relay this session");
    co_return out;
  }
  if (urls->empty()) co_return out;
  auto resolver = explicit_resolver(host_dns, hook, clock);
  for (const auto& url : *urls) {
    auto lookup = resolve_host_ips(*clock, deadline, url.host, resolver);
    auto ips = co_await std::move(lookup);
    auto config = model::server_config_for(url, ips);
    // A server without a config costs only itself, while a rejected list above ends with no TURN
    // at all.
    if (!config) {
      spdlog::warn("TURN server has no IPv4 address; skipped url_id={}", url.url_id.value);
      continue;
    }
    out.push_back(std::move(*config));
  }
  co_return out;
}

boost::asio::awaitable<RelayResolution> resolve_management_relays(
    async::SteadyTime budget, std::vector<IpAddr> host_dns, ProtectHook hook,
    std::optional<nm::RelayConfig> relay, std::shared_ptr<async::Clock> clock) {
  RelayResolution out;
  if (!relay) co_return out;
  const auto accepted = connected::accepted_relay_urls(relay->urls);
  // Recorded before the lookups, so a URL stays accepted even when its name does not resolve.
  out.accepted.insert(accepted.begin(), accepted.end());
  auto resolver = explicit_resolver(host_dns, hook, clock);
  // Relay lookups get at most one second, or less when the budget ends sooner: 400 ms left gives
  // 400 ms.
  const auto lookup_deadline = std::min(clock->now() + std::chrono::seconds(1), budget);
  auto executor = co_await boost::asio::this_coro::executor;
  struct Lookup {
    std::size_t index;
    std::string url;
    std::uint16_t port;
    async::Task<std::vector<IpAddr>> task;
  };
  std::vector<Lookup> lookups;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    auto split = connected::relay_host_port(accepted[i]);
    if (!split) continue;
    auto lookup = resolve_host_ips(*clock, lookup_deadline, split->host, resolver);
    // Spawned here and awaited below, so the lookups overlap and share one deadline instead of
    // adding up.
    lookups.push_back({i, accepted[i], split->port, async::spawn(executor, std::move(lookup))});
  }
  std::vector<std::pair<std::size_t, relay_client::ResolvedRelayEndpoint>> kept;
  for (auto& lookup : lookups) {
    const auto now = clock->now();
    if (now >= lookup_deadline) break;
    // Each wait gets what the earlier ones left: after 700 ms of the second, the next has 300 ms.
    auto joining = async::with_timeout(*clock, lookup_deadline - now, lookup.task.join());
    auto joined = co_await std::move(joining);
    // The order matters, as each test guards the next dereference: no answer in time, no result
    // from the task, then no addresses.
    if (!joined || !*joined || (*joined)->empty()) continue;
    relay_client::ResolvedRelayEndpoint endpoint{lookup.url, {}};
    for (const auto& ip : **joined) {
      if (auto address = relay_client::SocketAddress::parse(ip.to_string(), lookup.port)) {
        endpoint.addresses.push_back(*address);
      }
    }
    if (!endpoint.addresses.empty()) kept.emplace_back(lookup.index, std::move(endpoint));
  }
  // Unfinished lookups are aborted as their handles go.
  lookups.clear();
  // compose_management_relay tries endpoints in this order, so they must follow the accepted list.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, endpoint] : kept) out.endpoints.push_back(std::move(endpoint));
  co_return out;
}

}  // namespace orvane::virarov::session
