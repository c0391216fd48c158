#include "core/virarov/dataplane/runtime/shared.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include <spdlog/spdlog.h>

#include "core/virarov/dataplane/tun/offload.h"
#include "core/virarov/dataplane/udp/egress_batch.h"
#include "core/virarov/peer/tunnel/wg_watcher_policy.h"
#include "lib/secret/encoding.h"

namespace orvane::virarov::io::runtime {

namespace pf = io::policy_filter;
namespace ev = event::engine_event;

namespace {

struct Materials {
  MaterialMap peers;
  RouteTable routes;
  std::vector<PeerId> ids;  // the registered ids, shared with the route table
};

using ParkedMap = std::map<std::string, ParkedPeerState, StringLess>;
using IceStatsMap = std::unordered_map<std::string, platform::PeerIceStats>;

constexpr std::size_t kRelayPerPeer = 16;
constexpr std::size_t kMaxDatagram = wg_data::kScratchLen + 64;
// Header, tag and padding a sealed packet adds at most.
constexpr std::size_t kSealOverhead = 64;

// Rebuilt under "materials" after every change of the registry.
void reindex(Materials& m) {
  m.routes.clear();
  m.ids.clear();
  m.ids.reserve(m.peers.size());
  for (const auto& [id, state] : m.peers) {
    auto shared = std::make_shared<const std::string>(id);
    for (const auto& prefix : state.parsed) m.routes.add(prefix, shared);
    m.ids.push_back(std::move(shared));
  }
}

void set_merged(PeerMaterialState& state, std::vector<std::string> merged) {
  state.parsed = wg_data::parse_all(merged);
  state.material.allowed_ips = std::move(merged);
}

std::span<std::uint8_t> egress_buffer() {
  // One per thread that sends: the data-plane thread and the pump's workers.
  thread_local std::vector<std::uint8_t> buffer(kMaxDatagram);
  return buffer;
}

bool same_psk(const AppliedPsk& applied, const std::optional<Key32>& psk) {
  if (std::holds_alternative<PskNotApplied>(applied)) return false;
  if (std::holds_alternative<PskNone>(applied)) return !psk;
  return psk && *psk == std::get<Key32>(applied);
}

}  // namespace

// An eventfd the data-plane loop waits on; -1 when none could be made (the loop then cannot be
// woken early and finds changes at its next deadline).
struct LoopWake {
  LoopWake() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~LoopWake() {
    if (fd >= 0) ::close(fd);
  }
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;
  int fd;
};

struct DataPlaneShared::Parts {
  Parts(std::shared_ptr<HandlesLock> h, RelayAdapter r, const wg::PrivateKey& key,
        engine::EngineHandle e, ProtectHook protect, Clock c)
      : clock(std::move(c)),
        wg("wg", clock),
        handles(std::move(h)),
        engine(std::move(e)),
        turn(std::make_shared<TurnRegistry>(std::vector<TurnServerConfig>{}, protect, protect)),
        relay(std::move(r)),
        dns_forwarder_protect(protect),
        dns_forwarder_tcp_protect(std::move(protect)),
        private_key(key) {}

  Clock clock;
  async::Mutex<wg_data::WgDataPlane> wg;
  async::Mutex<Materials> materials{"materials"};
  async::Mutex<ParkedMap> parked{"parked"};
  async::Mutex<RouteMap> route_overlay{"route_overlay"};
  async::Mutex<IceStatsMap> ice_stats{"ice_stats"};
  std::shared_ptr<HandlesLock> handles;
  engine::EngineHandle engine;
  std::shared_ptr<TurnRegistry> turn;
  RelayAdapter relay;
  std::atomic<bool> ns_health_pending{false};
  ProtectHook dns_forwarder_protect;
  ProtectHook dns_forwarder_tcp_protect;
  std::shared_ptr<TunnelDns> dns;
  wg::PrivateKey private_key;
  EgressQueue egress;
  LoopWake loop_wake;
};

std::string log_form(const WgPeerMaterial& value) {
  return "WgPeerMaterial { remote_public: \"[redacted]\", wg_index: " +
         std::to_string(value.wg_index) +
         ", allowed_ips: " + std::to_string(value.allowed_ips.size()) + " }";
}

tl::expected<Key32, std::string> decode_wg_key(std::string_view peer_id) {
  const auto bytes = secret::base64_decode(peer_id);
  if (!bytes) return tl::unexpected(std::string("peer id is not valid base64"));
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
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

DataPlaneShared::DataPlaneShared(std::shared_ptr<HandlesLock> handles, RelayAdapter relay,
                                 const wg::PrivateKey& private_key, engine::EngineHandle engine,
                                 ProtectHook protect, Clock clock)
    : parts_(std::make_shared<Parts>(std::move(handles), std::move(relay), private_key,
                                     std::move(engine), std::move(protect), std::move(clock))) {}

void DataPlaneShared::replace_turn(std::shared_ptr<TurnRegistry> turn) {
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
TurnRegistry& DataPlaneShared::turn() {
  return *parts_->turn;
}
const std::shared_ptr<TurnRegistry>& DataPlaneShared::turn_shared() {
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
  auto base = material.allowed_ips;
  std::vector<std::string> merged;
  {
    auto overlay = lock_or_die(parts_->route_overlay);
    const auto it = overlay->find(peer);
    merged = merge_allowed_ips(material.allowed_ips, it == overlay->end() ? nullptr : &it->second);
  }
  {
    auto materials = lock_or_die(parts_->materials);
    PeerMaterialState state;
    state.material = std::move(material);
    state.base_allowed_ips = std::move(base);
    set_merged(state, merged);
    materials->peers.insert_or_assign(peer, std::move(state));
    reindex(*materials);
  }
  auto wg = lock_or_die(parts_->wg);
  if (wg->has_peer(peer)) wg->set_allowed_ips(peer, std::move(merged));
}

void DataPlaneShared::remove_peer(std::string_view peer) {
  {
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
  lock_or_die(parts_->parked)->insert_or_assign(peer, ParkedPeerState{});
  lock_or_die(parts_->wg)->remove_peer(peer);
}

void DataPlaneShared::activate_peer(std::string_view peer) {
  auto parked = lock_or_die(parts_->parked);
  if (const auto it = parked->find(peer); it != parked->end()) parked->erase(it);
}

tl::expected<void, std::string> DataPlaneShared::set_wg_endpoint(std::string_view peer,
                                                                 const PathKind& kind,
                                                                 const stun::SocketAddress& remote,
                                                                 const std::optional<Key32>& psk) {
  // The applied MTU caps the tunnel's padding; the interface's minimum until one is applied.
  std::uint16_t mtu = wg_data::kDefaultMtu;
  {
    auto handles = lock_or_die(*parts_->handles);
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
    if (!wg->has_peer(peer) || !same_psk(state.applied_psk, psk)) {
      auto created = wg->upsert_peer(it->first, parts_->private_key, state.material.remote_public,
                                     psk, state.material.wg_index, state.material.allowed_ips, mtu);
      if (!created) return tl::unexpected(created.error().to_string());
      state.applied_psk = psk ? AppliedPsk(*psk) : AppliedPsk(PskNone{});
    }
    if (auto set = wg->set_active_path(peer, {kind, remote, false}); !set)
      return tl::unexpected(set.error().to_string());
    auto forced = wg->force_handshake(peer);
    if (!forced) return tl::unexpected(forced.error().to_string());
    handshake = std::move(*forced);
  }
  if (handshake) send_via(peer, handshake->kind, handshake->remote, handshake->datagram);
  return {};
}

void DataPlaneShared::set_peer_routes(RouteMap routes) {
  auto policy = lock_or_die(*parts_->engine.policy_filter());
  if (!policy->blocked) {
    policy->route_owners = routes;
    policy->retire_unowned_flows();
  }
  auto overlay = lock_or_die(parts_->route_overlay);
  *overlay = std::move(routes);
  auto materials = lock_or_die(parts_->materials);
  auto wg = lock_or_die(parts_->wg);
  for (auto& [id, state] : materials->peers) {
    const auto it = overlay->find(id);
    auto merged =
        merge_allowed_ips(state.base_allowed_ips, it == overlay->end() ? nullptr : &it->second);
    if (wg->has_peer(id)) wg->set_allowed_ips(id, merged);
    set_merged(state, std::move(merged));
  }
  reindex(*materials);
}

void DataPlaneShared::set_relay_paused(std::string_view peer, bool paused) {
  lock_or_die(parts_->wg)->set_relay_inbound_paused(peer, paused);
}

std::vector<std::string> DataPlaneShared::registered_peers() {
  auto materials = lock_or_die(parts_->materials);
  std::vector<std::string> out;
  out.reserve(materials->peers.size());
  for (const auto& [id, state] : materials->peers) out.push_back(id);
  return out;
}

std::size_t DataPlaneShared::registered_peer_count() {
  return lock_or_die(parts_->materials)->peers.size();
}

bool DataPlaneShared::handshake_completed(std::string_view peer) {
  return lock_or_die(parts_->wg)->time_since_last_handshake(peer).has_value();
}

std::optional<std::string> DataPlaneShared::route_lookup(const stun::IpAddress& destination) {
  auto peer = route_lookup_shared(destination);
  if (!peer) return std::nullopt;
  return *peer;
}

PeerId DataPlaneShared::route_lookup_shared(const stun::IpAddress& destination) {
  return lock_or_die(parts_->materials)->routes.lookup(destination);
}

// ---- status ----

void DataPlaneShared::publish_ice_stats(
    std::unordered_map<std::string, platform::PeerIceStats> stats) {
  *lock_or_die(parts_->ice_stats) = std::move(stats);
}

std::unordered_map<std::string, platform::PeerIceStats> DataPlaneShared::ice_stats(
    platform::PeerIds peers) {
  auto stats = lock_or_die(parts_->ice_stats);
  std::unordered_map<std::string, platform::PeerIceStats> out;
  for (const auto& peer : peers) {
    if (const auto it = stats->find(peer); it != stats->end()) out.emplace(peer, it->second);
  }
  return out;
}

std::unordered_map<std::string, platform::PeerLinkStats> DataPlaneShared::link_stats(
    platform::PeerIds peers) {
  auto wg = lock_or_die(parts_->wg);
  std::unordered_map<std::string, platform::PeerLinkStats> out;
  for (const auto& peer : peers) {
    if (auto stats = wg->link_stats(peer)) out.emplace(peer, *stats);
  }
  return out;
}

std::unordered_map<std::string, std::uint64_t> DataPlaneShared::last_handshake_at_ms(
    platform::PeerIds peers) {
  const auto now = parts_->clock->wall_now();
  auto wg = lock_or_die(parts_->wg);
  std::unordered_map<std::string, std::uint64_t> out;
  for (const auto& peer : peers) {
    const auto since = wg->time_since_last_handshake(peer);
    if (!since) continue;
    if (const auto ms = raroder::last_handshake_at_millis(since, now)) out.emplace(peer, *ms);
  }
  return out;
}

// ---- packet paths ----

void DataPlaneShared::handle_tun_packet(std::span<const std::uint8_t> packet) {
  {
    auto policy = lock_or_die(*parts_->engine.policy_filter());
    if (policy->blocked || !policy->active()) return;
  }
  if (auto* dns = parts_->dns.get()) {
    if (dns->on_tun_packet(*this, packet) == DnsEgress::Claimed) return;
  }
  const auto destination = wg_data::packet_destination(packet);
  if (!destination) {
    spdlog::debug("TUN packet without parseable destination dropped");
    return;
  }
  const auto peer = route_lookup_shared(*destination);
  if (!peer) {
    spdlog::debug("no peer route for TUN packet dst={}", destination->to_string());
    return;
  }
  egress_to_peer(*peer, packet);
}

void DataPlaneShared::egress_to_peer(std::string_view peer, std::span<const std::uint8_t> packet) {
  // On the data-plane thread a direct-path datagram is sealed into the pass's batch, which is
  // sent at the end of the pass with no lock held.
  auto* batch = udp::EgressBatch::current();
  const auto room = batch ? batch->room(packet.size() + kSealOverhead) : std::span<std::uint8_t>();
  const auto out = room.empty() ? egress_buffer() : room;
  std::optional<wg_data::Encapsulated> sealed;
  EgressQueue::Handoff handoff{};
  {
    auto policy = lock_or_die(*parts_->engine.policy_filter());
    sealed = seal_locked(peer, packet, *policy, out);
    if (!sealed) return;
    if (!room.empty() && sealed->kind.is<peer::path_kind::Ice>()) {
      batch->commit(sealed->len, sealed->remote);
      return;
    }
    handoff = parts_->egress.offer(peer, sealed->kind, sealed->remote, out.first(sealed->len));
  }
  if (handoff == EgressQueue::Handoff::Dropped)
    spdlog::debug("egress hand-off full; datagram dropped");
  parts_->egress.finish(
      handoff, peer, sealed->kind, sealed->remote, out.first(sealed->len),
      [this](std::string_view p, const PathKind& kind, const stun::SocketAddress& remote,
             std::span<const std::uint8_t> datagram) { send_via(p, kind, remote, datagram); });
}

std::optional<wg_data::Encapsulated> DataPlaneShared::seal_locked(
    std::string_view peer, std::span<const std::uint8_t> packet, pf::PolicyFilter& filter,
    std::span<std::uint8_t> out) {
  if (filter.check(peer, packet, pf::Direction::Egress, parts_->clock->now()) == pf::Verdict::Drop)
    return std::nullopt;
  {
    std::optional<async::Mutex<ParkedMap>::Guard> parked(lock_or_die(parts_->parked));
    if (const auto it = (*parked)->find(peer); it != (*parked)->end()) {
      if (it->second.wake_requested) return std::nullopt;
      it->second.wake_requested = true;
      parked.reset();
      if (!parts_->engine.try_send(ev::PeerActivity{std::string(peer)})) {
        // Not queued: the next packet tries again.
        auto again = lock_or_die(parts_->parked);
        if (const auto back = again->find(peer); back != again->end())
          back->second.wake_requested = false;
      }
      return std::nullopt;
    }
  }
  tl::expected<std::optional<wg_data::Encapsulated>, wg_data::PathSwitchError> sealed;
  {
    auto wg = lock_or_die(parts_->wg);
    sealed = wg->encapsulate(peer, packet, out);
  }
  if (!sealed) {
    spdlog::debug("encapsulate failed");
    return std::nullopt;
  }
  return *sealed;
}

void DataPlaneShared::send_via(std::string_view peer, const PathKind& kind,
                               const stun::SocketAddress& remote,
                               std::span<const std::uint8_t> datagram) {
  if (kind.is<peer::path_kind::Ice>()) {
    const auto socket = udp_socket();
    if (!socket) {
      spdlog::debug("WG send dropped: shared UDP not up");
      return;
    }
    if (!socket->send_to(datagram, remote)) spdlog::debug("WG UDP send failed");
    return;
  }
  if (kind.is<peer::path_kind::Relay>()) {
    if (!parts_->relay) {
      spdlog::debug("WG relay send dropped: no relay adapter");
      return;
    }
    const auto conn = parts_->relay->port().get_conn(std::string(peer));
    if (!conn) {
      spdlog::debug("WG relay send dropped: no relay conn");
      return;
    }
    if (!conn->send(datagram)) spdlog::debug("WG relay send failed");
    return;
  }
  const auto& turn = *kind.get_if<peer::path_kind::Turn>();
  parts_->turn->send_wg(peer, turn.url_id, turn.generation, remote, datagram, parts_->clock->now());
}

// Cryptokey routing across peers: a peer speaks only for the sources that would be routed to it,
// so no peer can forge a source inside a network another peer owns more specifically.
bool DataPlaneShared::source_routes_to(std::string_view peer,
                                       std::span<const std::uint8_t> packet) {
  const auto source = wg_data::packet_source(packet);
  if (!source) return false;
  return lock_or_die(parts_->materials)->routes.picks(*source, peer);
}

void DataPlaneShared::deliver_locked(std::string_view peer, std::span<const std::uint8_t> packet,
                                     pf::PolicyFilter& filter, bool& after_ingress) {
  if (!source_routes_to(peer, packet)) return;
  if (filter.check(peer, packet, pf::Direction::Ingress, parts_->clock->now()) == pf::Verdict::Drop)
    return;
  thread_local std::vector<std::uint8_t> replacement;
  if (auto* dns = parts_->dns.get()) {
    replacement.clear();
    switch (dns->on_decapsulated(*this, peer, packet, replacement)) {
      case DnsIngress::Consumed:
        after_ingress = true;
        return;
      case DnsIngress::Replace:
        packet = replacement;
        break;
      case DnsIngress::Continue:
        break;
    }
  }
  auto handles = lock_or_die(*parts_->handles);
  if (!handles->local_address || !handles->tun) return;
  const auto destination = wg_data::packet_destination(packet);
  // Besides this device's own address, a network it routes for its peers.
  if (!destination || (*destination != *handles->local_address && !filter.serves(*destination)))
    return;
  const auto& device = *handles->tun;
  // On the data-plane thread, TCP segments of one flow are merged into one write.
  if (auto* merge = tun::Coalescer::current(); merge && device.offload()) {
    merge->add(packet, [&device](const tun::VnetHeader& vnet, std::span<const std::uint8_t> p) {
      if (!device.write_offloaded(vnet, p)) spdlog::debug("local TUN write failed");
    });
    return;
  }
  if (!device.write_packet(packet)) spdlog::debug("local TUN write failed");
}

void DataPlaneShared::deliver_decapsulated(std::string_view peer,
                                           std::span<const std::uint8_t> packet) {
  bool after = false;
  {
    auto policy = lock_or_die(*parts_->engine.policy_filter());
    deliver_locked(peer, packet, *policy, after);
  }
  if (after) parts_->dns->after_ingress(*this);
}

void DataPlaneShared::tun_write(std::span<const std::uint8_t> packet) {
  auto handles = lock_or_die(*parts_->handles);
  if (!handles->tun) {
    spdlog::debug("TUN write dropped: no device");
    return;
  }
  if (!handles->tun->write_packet(packet)) spdlog::debug("TUN write failed");
}

std::shared_ptr<ice::socket::SharedUdpSocket> DataPlaneShared::udp_socket() {
  return lock_or_die(*parts_->handles)->udp;
}

void DataPlaneShared::handle_udp_datagram(std::span<const std::uint8_t> datagram,
                                          const stun::SocketAddress& source,
                                          std::span<std::uint8_t> buffer) {
  PeerId peer;
  tl::expected<wg_data::DecapInto, wg_data::PathSwitchError> result;
  static const PathKind kIce{peer::path_kind::Ice{}};
  {
    auto wg = lock_or_die(parts_->wg);
    peer = wg->ice_peer_for(source);
    if (!peer) {
      spdlog::debug("WG datagram with no matching peer dropped");
      return;
    }
    result = wg->decapsulate_into(*peer, kIce, datagram, buffer);
  }
  if (!result) {
    spdlog::debug("decapsulate failed error={}", result.error().to_string());
    return;
  }
  for (const auto& d : result->to_network) send_via(*peer, kIce, result->remote, d);
  if (result->to_tunnel_len) deliver_decapsulated(*peer, buffer.first(*result->to_tunnel_len));
}

void DataPlaneShared::decap_and_send(const PeerId& peer, const PathKind& kind,
                                     std::span<const std::uint8_t> datagram,
                                     std::span<std::uint8_t> buffer, const char* failure) {
  tl::expected<wg_data::DecapInto, wg_data::PathSwitchError> result;
  {
    auto wg = lock_or_die(parts_->wg);
    result = wg->decapsulate_into(*peer, kind, datagram, buffer);
  }
  if (!result) {
    spdlog::debug("{}", failure);
    return;
  }
  for (const auto& d : result->to_network) send_via(*peer, kind, result->remote, d);
  if (result->to_tunnel_len) deliver_decapsulated(*peer, buffer.first(*result->to_tunnel_len));
}

DataPlaneShared::RelayPoll DataPlaneShared::poll_relay_inbound(std::span<std::uint8_t> buffer) {
  RelayPoll poll;
  if (!parts_->relay) return poll;
  thread_local std::vector<PeerId> ids;
  ids.clear();
  {
    auto materials = lock_or_die(parts_->materials);
    ids.assign(materials->ids.begin(), materials->ids.end());
  }
  static const PathKind kRelay{peer::path_kind::Relay{}};
  for (const auto& id : ids) {
    const auto conn = parts_->relay->port().get_conn(*id);
    if (!conn) continue;
    poll.open = true;
    for (std::size_t i = 0; i < kRelayPerPeer; ++i) {
      auto payload = conn->try_recv();
      if (!payload) break;
      poll.handled = true;
      decap_and_send(id, kRelay, *payload, buffer, "relay decapsulate failed");
    }
  }
  ids.clear();
  return poll;
}

bool DataPlaneShared::poll_turn_inbound(Instant now, std::span<std::uint8_t> scratch,
                                        TurnRegistry::WireReadiness hint) {
  // Without an allocation, open or closing, a pass has nothing to do; skipping it keeps the
  // idle and direct-path passes free of the registry's per-pass bookkeeping.
  if (parts_->turn->slot_count() == 0 && parts_->turn->closing_count() == 0) return false;
  parts_->turn->service(now, scratch, hint);
  auto inbound = parts_->turn->drain_wg_inbound();
  for (auto& d : inbound) {
    const auto id = std::make_shared<const std::string>(std::move(d.peer));
    decap_and_send(id, PathKind{peer::path_kind::Turn{d.url_id, d.generation}}, d.payload, scratch,
                   "TURN decapsulate failed");
  }
  return !inbound.empty();
}

void DataPlaneShared::run_timers() {
  std::vector<wg_data::SentDatagram> due;
  {
    auto wg = lock_or_die(parts_->wg);
    due = wg->update_timers();
  }
  for (const auto& d : due) send_via(*d.peer, d.kind, d.remote, d.datagram);
}

std::optional<async::Duration> DataPlaneShared::time_to_timers() {
  return lock_or_die(parts_->wg)->time_to_next_timer();
}

void DataPlaneShared::wake_loop() {
  if (parts_->loop_wake.fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(parts_->loop_wake.fd, &one, sizeof one);
}

int DataPlaneShared::loop_wake_fd() const {
  return parts_->loop_wake.fd;
}

void DataPlaneShared::take_loop_wake() {
  if (parts_->loop_wake.fd < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(parts_->loop_wake.fd, &count, sizeof count);
}

}  // namespace orvane::virarov::io::runtime
