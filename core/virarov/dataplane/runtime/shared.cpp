/*
 * Holds the state shared by the packet paths and the engine, and offers the operations that change
 * it: registering, parking and routing peers, and setting endpoints. Packet calls go to a
 * short-lived SendPath or ReceivePath over the same parts. Each part has its own lock; where
 * several are held together the order is "policy", the route overlay, "materials", then "wg".
 * Datagrams are collected under a lock and sent after it is released. A peer's routes come from
 * its registered addresses plus the overlay, and the route table is rebuilt when either changes.
 */
#include "core/virarov/dataplane/runtime/shared.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/virarov/dataplane/runtime/receive.h"
#include "core/virarov/dataplane/runtime/send.h"
#include "core/virarov/dataplane/runtime/shared_parts.h"
#include "core/virarov/peer/tunnel/wg_watcher_policy.h"
#include "lib/secret/encoding.h"

namespace orvane::virarov::dataplane::runtime {

namespace {

// Rebuilt under "materials" after every change of the registry.
void reindex(Materials& m) {
  // Clearing saves the use marks and adding the same addresses restores them, so a rebuild does
  // not lose recorded traffic.
  m.routes.clear();
  m.ids.clear();
  m.ids.reserve(m.peers.size());
  for (const auto& [id, state] : m.peers) {
    // One string per peer is shared by its routes and the id list, so the packet paths copy a
    // pointer and not the text.
    auto shared = std::make_shared<const std::string>(id);
    for (std::size_t i = 0; i < state.parsed.size(); ++i)
      m.routes.add(state.parsed[i], shared, i < state.own_parsed);
    m.ids.push_back(std::move(shared));
  }
}

// `merged` starts with the peer's own addresses, as merge_allowed_ips builds it.
void set_merged(PeerMaterialState& state, std::vector<std::string> merged) {
  // state.base_allowed_ips must be set before this call: it is parsed here, and its length says
  // where the overlay entries begin in `merged`.
  state.parsed = wg_data::parse_all(state.base_allowed_ips);
  // Counts parsed results, not strings, because reindex compares it with positions in `parsed`.
  state.own_parsed = state.parsed.size();
  // With two base entries and five merged ones, entries 2, 3 and 4 are parsed as routes. One that
  // does not parse gets no route but stays in material.allowed_ips.
  for (std::size_t i = state.base_allowed_ips.size(); i < merged.size(); ++i) {
    if (auto parsed = wg_data::parse_prefix(merged[i])) state.parsed.push_back(*parsed);
  }
  state.material.allowed_ips = std::move(merged);
}

bool same_psk(const AppliedPsk& applied, const std::optional<Key32>& psk) {
  // A key that was never applied matches nothing, not even a request for no key, so the tunnel is
  // set up again.
  if (std::holds_alternative<PskNotApplied>(applied)) return false;
  if (std::holds_alternative<PskNone>(applied)) return !psk;
  return psk && *psk == std::get<Key32>(applied);
}

}  // namespace

std::string log_form(const WgPeerMaterial& value) {
  // The key is left out and the addresses are only counted, so neither reaches a log.
  return "WgPeerMaterial { remote_public: \"[redacted]\", wg_index: " +
         std::to_string(value.wg_index) +
         ", allowed_ips: " + std::to_string(value.allowed_ips.size()) + " }";
}

tl::expected<Key32, std::string> decode_wg_key(std::string_view peer_id) {
  const auto bytes = secret::base64_decode(peer_id);
  if (!bytes) return tl::unexpected(std::string("peer id is not valid base64"));
  // Checked before the copy below, which reads exactly 32 bytes.
  if (bytes->size() != 32) return tl::unexpected(std::string("WG public key must be 32 bytes"));
  Key32 key{};
  std::memcpy(key.data(), bytes->data(), 32);
  return key;
}

std::vector<std::string> merge_allowed_ips(const std::vector<std::string>& base,
                                           const std::vector<std::string>* overlay) {
  std::vector<std::string> out = base;
  if (!overlay) return out;
  for (const auto& entry : *overlay) {
    // Entries are compared as text, so two spellings of one network are both kept. Base entries
    // stay first and in order, which set_merged relies on: base {a, b} with overlay {b, c} gives
    // {a, b, c}.
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

DataPlaneShared::DataPlaneShared(std::shared_ptr<HandlesLock> handles, RelayAdapter relay,
                                 const wg::PrivateKey& private_key, engine::EngineHandle engine,
                                 std::shared_ptr<policy_filter::PolicyLock> policy,
                                 ProtectHook protect, Clock clock)
    : parts_(std::make_shared<Parts>(std::move(handles), std::move(relay), private_key,
                                     std::move(engine), std::move(policy), std::move(protect),
                                     std::move(clock))) {}

void DataPlaneShared::replace_turn(std::shared_ptr<peer::turn::TurnRegistry> turn) {
  parts_->turn = std::move(turn);
}
void DataPlaneShared::set_dns_forwarder_tcp_protect(ProtectHook hook) {
  parts_->dns_forwarder_tcp_protect = std::move(hook);
}
void DataPlaneShared::set_tunnel_dns(std::shared_ptr<TunnelDns> dns) {
  parts_->dns = std::move(dns);
}

engine::EngineHandle& DataPlaneShared::engine() {
  return parts_->engine;
}
const std::shared_ptr<policy_filter::PolicyLock>& DataPlaneShared::policy_filter() const {
  return parts_->policy;
}
// Refers to the registry held at this moment. A caller that needs it beyond a replace_turn must
// copy the pointer from turn_shared.
peer::turn::TurnRegistry& DataPlaneShared::turn() {
  return *parts_->turn;
}
const std::shared_ptr<peer::turn::TurnRegistry>& DataPlaneShared::turn_shared() {
  return parts_->turn;
}
const DataPlaneShared::RelayAdapter& DataPlaneShared::relay() const {
  return parts_->relay;
}
const std::shared_ptr<HandlesLock>& DataPlaneShared::handles() const {
  return parts_->handles;
}
const ProtectHook& DataPlaneShared::dns_forwarder_protect() const {
  return parts_->dns_forwarder_protect;
}
const ProtectHook& DataPlaneShared::dns_forwarder_tcp_protect() const {
  return parts_->dns_forwarder_tcp_protect;
}
std::atomic<bool>& DataPlaneShared::ns_health_pending() {
  return parts_->ns_health_pending;
}
// Null until a tunnel DNS is set, so callers test it.
TunnelDns* DataPlaneShared::tunnel_dns() const {
  return parts_->dns.get();
}
const wg::PrivateKey& DataPlaneShared::private_key() const {
  return parts_->private_key;
}
const DataPlaneShared::Clock& DataPlaneShared::clock() const {
  return parts_->clock;
}

// ---- peer registry ----

void DataPlaneShared::register_peer(const std::string& peer, WgPeerMaterial material) {
  // Copied now because `material` is moved into the state below.
  auto base = material.allowed_ips;
  std::vector<std::string> merged;
  {
    // Released before "materials" is taken, so the two are not held together here.
    auto overlay = lock_or_die(parts_->route_overlay);
    const auto it = overlay->find(peer);
    merged = merge_allowed_ips(material.allowed_ips, it == overlay->end() ? nullptr : &it->second);
  }
  {
    auto materials = lock_or_die(parts_->materials);
    PeerMaterialState state;
    state.material = std::move(material);
    state.base_allowed_ips = std::move(base);
    // Passes a copy, since `merged` is still needed for the tunnel at the end.
    set_merged(state, merged);
    // Replaces the whole state of a peer registered before, including the record of its applied
    // key.
    materials->peers.insert_or_assign(peer, std::move(state));
    reindex(*materials);
  }
  auto wg = lock_or_die(parts_->wg);
  // Only an existing tunnel is updated; a new one is created in set_wg_endpoint.
  if (wg->has_peer(peer)) wg->set_allowed_ips(peer, std::move(merged));
}

void DataPlaneShared::remove_peer(std::string_view peer) {
  {
    // The routes go first, so new packets stop finding the peer before its tunnel is removed. Each
    // lock is released before the next is taken.
    auto materials = lock_or_die(parts_->materials);
    if (const auto it = materials->peers.find(peer); it != materials->peers.end()) {
      materials->peers.erase(it);
      reindex(*materials);
    }
  }
  {
    auto parked = lock_or_die(parts_->parked);
    if (const auto it = parked->find(peer); it != parked->end()) parked->erase(it);
  }
  lock_or_die(parts_->wg)->remove_peer(peer);
  lock_or_die(parts_->ice_stats)->erase(std::string(peer));
}

void DataPlaneShared::park_peer(const std::string& peer) {
  // Parked before the tunnel goes, so a packet arriving in between asks for a wake-up instead of
  // failing to encrypt. The fresh state also clears an earlier wake request. The registration and
  // its routes stay, which is what lets traffic still reach the parked check.
  lock_or_die(parts_->parked)->insert_or_assign(peer, ParkedPeerState{});
  lock_or_die(parts_->wg)->remove_peer(peer);
}

// Only lifts the parking; the tunnel that park_peer removed comes back through set_wg_endpoint.
void DataPlaneShared::activate_peer(std::string_view peer) {
  auto parked = lock_or_die(parts_->parked);
  if (const auto it = parked->find(peer); it != parked->end()) parked->erase(it);
}

tl::expected<void, std::string> DataPlaneShared::set_wg_endpoint(std::string_view peer,
                                                                 const PathKind& kind,
                                                                 const net::SocketAddress& remote,
                                                                 const std::optional<Key32>& psk) {
  // The applied MTU caps the tunnel's padding; the interface's minimum until one is applied.
  std::uint16_t mtu = wg_data::kDefaultMtu;
  {
    auto handles = lock_or_die(*parts_->handles);
    // The range check guards the narrowing cast: 70000 would otherwise become 4464. Zero, negative
    // or larger values leave the default in place.
    if (handles->config && handles->config->mtu > 0 && handles->config->mtu <= 65535)
      mtu = std::uint16_t(handles->config->mtu);
  }
  std::optional<wg_data::SentDatagram> handshake;
  {
    auto materials = lock_or_die(parts_->materials);
    const auto it = materials->peers.find(peer);
    if (it == materials->peers.end())
      return tl::unexpected(std::string("no WG material registered for peer"));
    auto& state = it->second;
    auto wg = lock_or_die(parts_->wg);
    // A tunnel that exists with the same key is kept, and only its path changes below.
    if (!wg->has_peer(peer) || !same_psk(state.applied_psk, psk)) {
      auto created = wg->upsert_peer(it->first, parts_->private_key, state.material.remote_public,
                                     psk, state.material.wg_index, state.material.allowed_ips, mtu);
      if (!created) return tl::unexpected(created.error().to_string());
      // Recorded only after success, so a failed attempt is tried again on the next call.
      state.applied_psk = psk ? AppliedPsk(*psk) : AppliedPsk(PskNone{});
    }
    // The path is set before the handshake is forced, so that the handshake goes to the new
    // remote.
    if (auto set = wg->set_active_path(peer, {kind, remote, false}); !set)
      return tl::unexpected(set.error().to_string());
    auto forced = wg->force_handshake(peer);
    if (!forced) return tl::unexpected(forced.error().to_string());
    handshake = std::move(*forced);
  }
  // Sent once "materials" and "wg" are released. It may be empty, and then the call still
  // succeeds.
  if (handshake) send_via(peer, handshake->kind, handshake->remote, handshake->datagram);
  return {};
}

void DataPlaneShared::set_peer_routes(RouteMap routes) {
  // Held to the end, so no filter check can run between the change of owners and the change of
  // routes.
  auto policy = lock_or_die(*parts_->policy);
  // While blocked, the filter's owners and flows are left alone, but the overlay and routes below
  // are still updated.
  if (!policy->blocked) {
    // A copy, because `routes` is moved into the overlay afterwards.
    policy->route_owners = routes;
    policy->retire_unowned_flows();
  }
  auto overlay = lock_or_die(parts_->route_overlay);
  *overlay = std::move(routes);
  auto materials = lock_or_die(parts_->materials);
  auto wg = lock_or_die(parts_->wg);
  // Covers every registered peer, not just those named in `routes`: a peer missing from the new
  // map falls back to its base addresses.
  for (auto& [id, state] : materials->peers) {
    const auto it = overlay->find(id);
    auto merged =
        merge_allowed_ips(state.base_allowed_ips, it == overlay->end() ? nullptr : &it->second);
    // Copies `merged` for the tunnel before the next line moves it away.
    if (wg->has_peer(id)) wg->set_allowed_ips(id, merged);
    set_merged(state, std::move(merged));
  }
  // One rebuild after the loop serves all peers.
  reindex(*materials);
}

void DataPlaneShared::set_relay_paused(std::string_view peer, bool paused) {
  lock_or_die(parts_->wg)->set_relay_inbound_paused(peer, paused);
}

std::vector<std::string> DataPlaneShared::registered_peers() {
  auto materials = lock_or_die(parts_->materials);
  std::vector<std::string> out;
  out.reserve(materials->peers.size());
  // Ids are copied out so the caller can walk them without the lock; their order is that of the
  // map.
  for (const auto& [id, state] : materials->peers) out.push_back(id);
  return out;
}

std::size_t DataPlaneShared::registered_peer_count() {
  return lock_or_die(parts_->materials)->peers.size();
}

bool DataPlaneShared::handshake_completed(std::string_view peer) {
  return lock_or_die(parts_->wg)->time_since_last_handshake(peer).has_value();
}

std::optional<std::string> DataPlaneShared::route_lookup(const net::IpAddress& destination) {
  auto peer = route_lookup_shared(destination);
  if (!peer) return std::nullopt;
  return *peer;
}

PeerId DataPlaneShared::route_lookup_shared(const net::IpAddress& destination) {
  // Leaves marking off, so a query does not count as traffic.
  return lock_or_die(parts_->materials)->routes.lookup(destination);
}

PeerId DataPlaneShared::route_packet(const net::IpAddress& destination) {
  auto m = lock_or_die(parts_->materials);
  auto peer = m->routes.lookup(destination, true);
  // An IPv4 destination without a route is remembered too. When the set is full, further addresses
  // are not recorded until take_used_addresses empties it.
  if (!peer && destination.is_v4() && m->unrouted_used.size() < Materials::kMaxUnroutedUsed) {
    m->unrouted_used.insert(destination);
  }
  return peer;
}

std::vector<net::IpAddress> DataPlaneShared::take_used_addresses() {
  std::vector<net::IpAddress> out;
  {
    auto m = lock_or_die(parts_->materials);
    m->routes.take_used(out);
    out.insert(out.end(), m->unrouted_used.begin(), m->unrouted_used.end());
    m->unrouted_used.clear();
  }
  // Sorting brings equal addresses together for unique, and runs after the lock is released.
  // Duplicates occur when an address was first recorded as unrouted, then gained a route and was
  // used again.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- status ----

void DataPlaneShared::publish_ice_stats(
    std::unordered_map<std::string, model::platform::PeerIceStats> stats) {
  *lock_or_die(parts_->ice_stats) = std::move(stats);
}

std::unordered_map<std::string, model::platform::PeerIceStats> DataPlaneShared::ice_stats(
    model::platform::PeerIds peers) {
  auto stats = lock_or_die(parts_->ice_stats);
  std::unordered_map<std::string, model::platform::PeerIceStats> out;
  for (const auto& peer : peers) {
    // Peers without published figures are left out of the result instead of getting empty ones.
    if (const auto it = stats->find(peer); it != stats->end()) out.emplace(peer, it->second);
  }
  return out;
}

std::unordered_map<std::string, model::platform::PeerLinkStats> DataPlaneShared::link_stats(
    model::platform::PeerIds peers) {
  auto wg = lock_or_die(parts_->wg);
  std::unordered_map<std::string, model::platform::PeerLinkStats> out;
  for (const auto& peer : peers) {
    if (auto stats = wg->link_stats(peer)) out.emplace(peer, *stats);
  }
  return out;
}

std::unordered_map<std::string, std::uint64_t> DataPlaneShared::last_handshake_at_ms(
    model::platform::PeerIds peers) {
  // Read once, so all peers in the result are measured against the same wall time.
  const auto now = parts_->clock->wall_now();
  auto wg = lock_or_die(parts_->wg);
  std::unordered_map<std::string, std::uint64_t> out;
  for (const auto& peer : peers) {
    const auto since = wg->time_since_last_handshake(peer);
    // A peer with no handshake yet has no entry in the result.
    if (!since) continue;
    if (const auto ms = peer::tunnel::last_handshake_at_millis(since, now)) out.emplace(peer, *ms);
  }
  return out;
}

// ---- packet paths (send.cpp, receive.cpp) ----

void DataPlaneShared::handle_tun_packet(std::span<const std::uint8_t> packet) {
  // The path object holds only references to this object and its parts, so making one per packet
  // allocates nothing.
  SendPath(*this).from_tun(packet);
}

void DataPlaneShared::egress_to_peer(std::string_view peer, std::span<const std::uint8_t> packet) {
  SendPath(*this).to_peer(peer, packet);
}

void DataPlaneShared::send_via(std::string_view peer, const PathKind& kind,
                               const net::SocketAddress& remote,
                               std::span<const std::uint8_t> datagram) {
  SendPath(*this).send_via(peer, kind, remote, datagram);
}

void DataPlaneShared::deliver_decapsulated(std::string_view peer,
                                           std::span<const std::uint8_t> packet) {
  ReceivePath(*this).deliver(peer, packet);
}

void DataPlaneShared::tun_write(std::span<const std::uint8_t> packet) {
  ReceivePath(*this).tun_write(packet);
}

std::shared_ptr<peer::socket::SharedUdpSocket> DataPlaneShared::udp_socket() {
  // The lock lasts for this expression only; the returned pointer keeps the socket alive even if
  // the handles change afterwards.
  return lock_or_die(*parts_->handles)->udp;
}

void DataPlaneShared::handle_udp_datagram(std::span<const std::uint8_t> datagram,
                                          const net::SocketAddress& source,
                                          std::span<std::uint8_t> buffer) {
  ReceivePath(*this).udp_datagram(datagram, source, buffer);
}

DataPlaneShared::RelayPoll DataPlaneShared::poll_relay_inbound(std::span<std::uint8_t> buffer) {
  return ReceivePath(*this).poll_relay(buffer);
}

bool DataPlaneShared::poll_turn_inbound(Instant now, std::span<std::uint8_t> scratch,
                                        peer::turn::TurnRegistry::WireReadiness hint) {
  return ReceivePath(*this).poll_turn(now, scratch, hint);
}

void DataPlaneShared::run_timers() {
  std::vector<wg_data::SentDatagram> due;
  {
    auto wg = lock_or_die(parts_->wg);
    // Collected under "wg" and sent after it, because send_via may take "handles" and write to a
    // socket, which would stall packets waiting to be sealed or opened.
    due = wg->update_timers();
  }
  for (const auto& d : due) send_via(*d.peer, d.kind, d.remote, d.datagram);
}

std::optional<async::Duration> DataPlaneShared::time_to_timers() {
  return lock_or_die(parts_->wg)->time_to_next_timer();
}

void DataPlaneShared::wake_loop() {
  // A negative descriptor means there is no wake channel, and the call does nothing.
  if (parts_->loop_wake.fd < 0) return;
  const std::uint64_t one = 1;
  // Writes a 64-bit 1, the same width take_loop_wake reads back. The result is ignored, so a
  // failed wake is not reported to the caller.
  [[maybe_unused]] const auto n = ::write(parts_->loop_wake.fd, &one, sizeof one);
}

int DataPlaneShared::loop_wake_fd() const {
  return parts_->loop_wake.fd;
}

void DataPlaneShared::take_loop_wake() {
  if (parts_->loop_wake.fd < 0) return;
  std::uint64_t count = 0;
  // Takes the pending wake off the descriptor so that it does not stay readable. The count is
  // discarded, since only the fact of a wake matters.
  [[maybe_unused]] const auto n = ::read(parts_->loop_wake.fd, &count, sizeof count);
}

}  // namespace orvane::virarov::dataplane::runtime
