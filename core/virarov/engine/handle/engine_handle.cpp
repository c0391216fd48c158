#include "core/virarov/engine/handle/engine_handle.h"

#include <limits>
#include <set>
#include <utility>

#include "core/virarov/control/policy_compiler.h"
#include "core/virarov/engine/scheduler/fatal.h"

namespace orvane::virarov::engine {

namespace ev = event::engine_event;
using dataplane::policy_filter::FlowOrigin;
using dataplane::policy_filter::PolicyFilter;

namespace {

bool is_authority_event(const event::EngineEvent& event) {
  if (event.is<ev::ApplyMap>() || event.is<ev::Stop>() || event.is<ev::Shutdown>()) return true;
  if (const auto* mgmt = event.get_if<ev::Mgmt>()) {
    return mgmt->event.is<event::mgmt::PermissionDenied>() ||
           mgmt->event.is<event::mgmt::TenantBlocked>();
  }
  return false;
}

error::Error from_send_error(async::SendError e) {
  if (e == async::SendError::Full) return error::QueueFull{};
  return error::ActorClosed{};
}

PolicyLock::Guard lock_policy(PolicyLock& policy) {
  try {
    return policy.lock();
  } catch (const async::PoisonedLock&) {
    fatal("policy");
  }
}

std::string authority_for(const PolicyFilter& filter, const netmap::MapInput& map) {
  return map.local_peer ? map.local_peer->address : filter.authority_text;
}

// The parts of a map's authority that depend on the map alone: built before "policy" is
// taken, so the packet paths wait only for the swap and the flow re-examination.
struct MapAuthority {
  dataplane::policy_filter::PeerAddresses peer_addresses;
  dataplane::policy_filter::PrefixMap peer_networks;
  std::set<std::string, std::less<>> domain_route_peers;
  dataplane::policy_filter::RouteRules route_rules;
};

MapAuthority derive_authority(const netmap::MapInput& map) {
  MapAuthority parts;
  // A later entry with the same id replaces an earlier one.
  dataplane::policy_filter::PrefixMap peer_addresses;
  for (const auto& peer : map.peers) peer_addresses[peer.public_key] = peer.allowed_prefixes;
  parts.peer_addresses = std::move(peer_addresses);  // parsed here, before "policy" is taken
  for (const auto& route : map.routes) {
    if (!route.domains.empty() || route.route_kind == 3) {
      parts.domain_route_peers.insert(route.router_key);
    } else {
      parts.peer_networks[route.router_key].push_back(route.prefix);
    }
  }
  parts.route_rules = dataplane::policy_filter::compile_route_rules(map.route_firewall_rules);
  return parts;
}

// What the filter gave up; freed once "policy" is released.
struct Retired {
  std::optional<dataplane::policy_filter::PeerAddresses> peer_addresses;
  dataplane::policy_filter::PrefixMap peer_networks;
  std::set<std::string, std::less<>> domain_route_peers;
  netmap::PolicyResult policy = tl::unexpected(netmap::PolicyError::MissingAuthority);
  dataplane::policy_filter::RouteRules route_rules;
};

// `index` answers as `allows` on `result`, in constant time per flow.
void install_authority(PolicyFilter& filter, const netmap::MapInput& map, MapAuthority parts,
                       netmap::PolicyResult result, const netmap::PolicyIndex* index,
                       Retired& retired) {
  if (map.local_peer) filter.authority_text = map.local_peer->address;
  if (map.no_other_peers || !map.peers.empty() || !filter.peer_addresses) {
    std::erase_if(filter.route_owners,
                  [&](const auto& entry) { return !parts.peer_addresses.contains(entry.first); });
    retired.peer_addresses = std::exchange(filter.peer_addresses, std::move(parts.peer_addresses));
  }
  retired.peer_networks = std::exchange(filter.peer_networks, std::move(parts.peer_networks));
  retired.domain_route_peers =
      std::exchange(filter.domain_route_peers, std::move(parts.domain_route_peers));
  retired.route_rules = std::exchange(filter.route_rules, std::move(parts.route_rules));
  filter.retire_unowned_flows();
  if (!netmap::same_policy_result(result, filter.policy)) {
    for (auto& flow : filter.flows) {
      bool allowed = false;
      if (result) {
        if (flow.origin == FlowOrigin::Ingress) {
          // Flows into a served network answer to the routed-traffic rules, checked below.
          allowed = flow.tuple.dst != result->local_address || index->allows(flow.tuple, 0);
        } else if (flow.outbound_allowed) {
          allowed = index->allows(flow.tuple, 1);
        } else {
          allowed = flow.tuple.src == result->local_address;
        }
      }
      if (!allowed) flow.revoked = true;
    }
    retired.policy = std::exchange(filter.policy, std::move(result));
  }
  filter.recheck_routed_flows();
  filter.authority_serial = map.serial;
}

}  // namespace

tl::expected<std::pair<std::uint64_t, async::OneshotReceiver<SelectionOutcome>>, error::Error>
SelectionReceipts::register_pending() {
  if (pending.size() >= kMaxPending) return tl::unexpected(error::Error(error::QueueFull{}));
  const auto advance = [this] {
    const auto id = next_id;
    next_id = next_id == std::numeric_limits<std::uint64_t>::max() ? 1 : next_id + 1;
    return id;
  };
  auto id = advance();
  while (pending.contains(id)) id = advance();
  auto [sender, receiver] = async::oneshot<SelectionOutcome>();
  pending.emplace(id, std::move(sender));
  return std::pair{id, std::move(receiver)};
}

EngineHandle::EngineHandle(async::Sender<event::EngineEvent> events,
                           std::shared_ptr<PolicyLock> policy,
                           std::shared_ptr<ReceiptsLock> receipts)
    : events_(std::move(events)), policy_(std::move(policy)), receipts_(std::move(receipts)) {}

void EngineHandle::block_if_authority(const event::EngineEvent& event) {
  if (!is_authority_event(event)) return;
  auto filter = lock_policy(*policy_);
  filter->block();
}

tl::expected<void, error::Error> EngineHandle::try_send(event::EngineEvent event) {
  // Observed before queueing so the filter never lags the actor; a refused authority event then
  // blocks it, which wins over whatever the observation installed.
  if (events_.is_closed()) {
    block_if_authority(event);
    return tl::unexpected(error::Error(error::ActorClosed{}));
  }
  observe_authority(event);
  // Only whether it carried authority matters once the queue refused it; the map itself is
  // never copied for that.
  const bool authority = is_authority_event(event);
  auto sent = events_.try_send(std::move(event));
  if (sent) return {};
  if (authority) lock_policy(*policy_)->block();
  return tl::unexpected(from_send_error(sent.error()));
}

boost::asio::awaitable<tl::expected<void, error::Error>> EngineHandle::send(
    event::EngineEvent event) {
  if (event.is<ev::ApplyMap>()) co_return try_send(std::move(event));
  observe_authority(event);
  if (events_.is_closed()) co_return tl::unexpected(error::Error(error::ActorClosed{}));
  auto sent = co_await events_.send(std::move(event));
  if (!sent) co_return tl::unexpected(error::Error(error::ActorClosed{}));
  co_return tl::expected<void, error::Error>{};
}

boost::asio::awaitable<tl::expected<void, error::Error>> EngineHandle::on_updated_host_dns(
    std::vector<event::IpAddr> servers) {
  event::EngineEvent event(
      ev::Platform{event::platform_inbound::UpdatedHostDns{std::move(servers)}});
  auto result = co_await send(std::move(event));
  co_return result;
}

void EngineHandle::observe_authority(const event::EngineEvent& event) {
  const auto* apply = event.get_if<ev::ApplyMap>();
  if (!apply) {
    if (is_authority_event(event)) lock_policy(*policy_)->block();
    return;
  }
  const auto& map = apply->map;
  // Compile outside "policy" so packet paths are not held up; recompile under the lock only
  // when the authority moved in between.
  std::string authority;
  {
    auto filter = lock_policy(*policy_);
    if (filter->blocked) return;
    if (filter->authority_serial && map.serial < *filter->authority_serial) return;
    authority = authority_for(*filter, map);
  }
  auto result = netmap::compile_policy(map.firewall_rules, map.no_firewall_rules, authority);
  std::optional<netmap::PolicyIndex> index;
  if (result) index.emplace(*result);
  auto parts = derive_authority(map);
  Retired retired;  // outlives the guard below
  auto filter = lock_policy(*policy_);
  if (filter->blocked) return;
  if (filter->authority_serial && map.serial < *filter->authority_serial) return;
  if (authority_for(*filter, map) != authority) {
    result = netmap::compile_policy(map.firewall_rules, map.no_firewall_rules,
                                    authority_for(*filter, map));
    index.reset();
    if (result) index.emplace(*result);
  }
  install_authority(*filter, map, std::move(parts), std::move(result), index ? &*index : nullptr,
                    retired);
}

void EngineHandle::complete_selection(std::uint64_t request_id, SelectionOutcome outcome) {
  if (receipts_->poisoned()) return;
  std::optional<async::OneshotSender<SelectionOutcome>> sender;
  {
    auto receipts = receipts_->lock_ignoring_poison();
    auto node = receipts->pending.extract(request_id);
    if (node.empty()) return;
    sender.emplace(std::move(node.mapped()));
  }
  sender->send(std::move(outcome));
}

void EngineHandle::fail_pending_selections() {
  if (receipts_->poisoned()) return;
  std::map<std::uint64_t, async::OneshotSender<SelectionOutcome>> taken;
  {
    auto receipts = receipts_->lock_ignoring_poison();
    taken.swap(receipts->pending);
  }
  for (auto& [id, sender] : taken) sender.send(tl::unexpected(error::Error(error::ActorClosed{})));
}

std::string log_form(const EngineHandle&) { return "EngineHandle { .. }"; }

SelectionReceiptGuard::~SelectionReceiptGuard() {
  if (!receipts_ || receipts_->poisoned()) return;
  std::optional<async::OneshotSender<SelectionOutcome>> dropped;
  auto receipts = receipts_->lock_ignoring_poison();
  auto node = receipts->pending.extract(request_id_);
  if (!node.empty()) dropped.emplace(std::move(node.mapped()));
}

std::pair<EngineHandle, async::Receiver<event::EngineEvent>> make_engine_handle(
    std::size_t capacity) {
  auto [sender, receiver] = async::channel<event::EngineEvent>(capacity);
  auto policy = std::make_shared<PolicyLock>("policy");
  auto receipts = std::make_shared<ReceiptsLock>("selection receipts");
  return {EngineHandle(std::move(sender), std::move(policy), std::move(receipts)),
          std::move(receiver)};
}

}  // namespace orvane::virarov::engine
