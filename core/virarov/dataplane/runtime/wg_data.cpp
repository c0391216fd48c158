/*
 * Encrypts and decrypts traffic for a table of peers, each tied to the one path its datagrams may
 * use. Until set_active_path gives a peer a path, outgoing packets, timers and arriving datagrams
 * are passed over without touching its tunnel. Decryption checks the arrival path first, then runs
 * the tunnel, then tests the inner source address against the peer's prefixes. Two indexes of
 * peers on ICE paths shadow the table, so an entry is taken out under its old address before the
 * path or peer changes. The allocating forms share one scratch buffer and copy their results out
 * of it.
 */
#include "core/virarov/dataplane/runtime/wg_data.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "lib/log/line_limiter.h"

namespace orvane::virarov::dataplane::wg_data {
namespace {

// For Ice and Relay the kind alone decides; a Turn arrival must also carry the same url_id and
// generation. An arrival of generation 3 does not match an active path of generation 4, even with
// an equal url_id.
bool same_path(const PathKind& arrival, const ActivePath& path) {
  if (arrival.index() != path.kind.index()) return false;
  if (const auto* turn = arrival.get_if<model::event::path_kind::Turn>()) {
    const auto* active = path.kind.get_if<model::event::path_kind::Turn>();
    return turn->url_id == active->url_id && turn->generation == active->generation;
  }
  return true;
}

// Whatever is neither Ice nor Relay is named Turn, so a further path kind would need its own line
// here.
std::string_view path_name(const PathKind& kind) {
  if (kind.is<model::event::path_kind::Ice>()) return "Ice";
  if (kind.is<model::event::path_kind::Relay>()) return "Relay";
  return "Turn";
}

PathSwitchError wireguard(const peer::tunnel::WireGuardErrorKind& e) {
  return {PathSwitchError::WireGuard{e.to_string()}};
}

PathSwitchError unknown(std::string_view peer) {
  return {PathSwitchError::UnknownPeer{std::string(peer)}};
}

}  // namespace

// The remote address is left out of the text; the two dots stand in its place.
std::string log_form(const ActivePath& value) {
  return "ActivePath { kind: " + std::string(path_name(value.kind)) +
         ", relay_inbound_paused: " + (value.relay_inbound_paused ? "true" : "false") + ", .. }";
}

std::string PathSwitchError::to_string() const {
  if (const auto* u = std::get_if<UnknownPeer>(&kind)) return "unknown peer " + u->peer;
  return "wireguard: " + std::get<WireGuard>(kind).text;
}

// Shows no packet bytes and no address: to_network_len counts datagrams, not their bytes.
std::string log_form(const DecapResult& value) {
  return "DecapResult { to_tunnel_present: " + std::string(value.to_tunnel ? "true" : "false") +
         ", to_network_len: " + std::to_string(value.to_network.size()) +
         ", path_kind: " + std::string(path_name(value.path_kind)) + ", .. }";
}

// Texts that do not parse are skipped without an error, so the result can be shorter than the
// input. If none parses, any_contains refuses every address and nothing decrypted from that peer
// reaches the tunnel.
std::vector<ParsedPrefix> parse_all(const std::vector<std::string>& prefixes) {
  std::vector<ParsedPrefix> out;
  out.reserve(prefixes.size());
  for (const auto& text : prefixes) {
    if (auto parsed = parse_prefix(text)) out.push_back(*parsed);
  }
  return out;
}

bool any_contains(const std::vector<ParsedPrefix>& prefixes, const net::IpAddress& address) {
  for (const auto& p : prefixes) {
    if (prefix_contains(p, address)) return true;
  }
  return false;
}

namespace {
// The length checks cover both pairs of offsets used below: 20 bytes hold the IPv4 addresses at 12
// to 15 and 16 to 19, 40 bytes hold the IPv6 ones at 8 to 23 and 24 to 39. A first byte of 0x45
// gives version 4. A short packet or another version yields nothing.
std::optional<net::IpAddress> address_at(std::span<const std::uint8_t> packet, std::size_t v4_at,
                                         std::size_t v6_at) {
  if (packet.empty()) return std::nullopt;
  const std::uint8_t version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    return net::IpAddress::v4(
        {packet[v4_at], packet[v4_at + 1], packet[v4_at + 2], packet[v4_at + 3]});
  }
  if (version == 6 && packet.size() >= 40) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), packet.data() + v6_at, 16);
    return net::IpAddress::v6(b);
  }
  return std::nullopt;
}
}  // namespace

std::optional<net::IpAddress> packet_source(std::span<const std::uint8_t> packet) {
  return address_at(packet, 12, 8);
}

std::optional<net::IpAddress> packet_destination(std::span<const std::uint8_t> packet) {
  return address_at(packet, 16, 24);
}

// The scratch buffer is sized once and reused by the calls that return owned bytes, so what it
// holds lasts only until the next of them.
WgDataPlane::WgDataPlane(Clock clock) : clock_(std::move(clock)), scratch_(kScratchLen, 0) {}

WgDataPlane::PeerWgState* WgDataPlane::find(std::string_view peer) {
  // StringLess is transparent, so the view is looked up without building a string.
  const auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

const WgDataPlane::PeerWgState* WgDataPlane::find(std::string_view peer) const {
  const auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

bool WgDataPlane::has_peer(std::string_view peer) const {
  return find(peer) != nullptr;
}

// Must run while the state still holds its old path, because the address to clear is read from it.
// A set that becomes empty is erased with its address, which lets ice_peer_for take the first
// element without a check.
void WgDataPlane::unindex(const PeerWgState& state) {
  if (!state.active_path || !state.active_path->kind.is<model::event::path_kind::Ice>()) return;
  ice_peers_.erase(*state.id);
  const auto it = ice_by_remote_.find(state.active_path->remote);
  if (it == ice_by_remote_.end()) return;
  it->second.erase(*state.id);
  if (it->second.empty()) ice_by_remote_.erase(it);
}

void WgDataPlane::index(const PeerWgState& state) {
  if (!state.active_path || !state.active_path->kind.is<model::event::path_kind::Ice>()) return;
  ice_peers_.insert(*state.id);
  // Several peers may share a remote address, hence a set of ids under each one.
  ice_by_remote_[state.active_path->remote].insert(*state.id);
}

tl::expected<void, PathSwitchError> WgDataPlane::upsert_peer(
    const std::string& peer, const wg::PrivateKey& private_key, const Key32& remote_public,
    const std::optional<Key32>& psk, std::uint32_t wg_index, std::vector<std::string> allowed_ips,
    std::uint16_t mtu) {
  peer::tunnel::WireGuardTunnelParams params;
  params.persistent_keepalive = kPersistentKeepalive;
  params.static_private = private_key;
  std::memcpy(params.peer_public.data(), remote_public.data(), 32);
  params.session_index = wg_index;
  if (psk) {
    wg::Key key{};
    std::memcpy(key.data(), psk->data(), 32);
    params.preshared_key = key;
  }
  params.mtu = mtu;
  auto tunnel = peer::tunnel::WireGuardTunnel::create(std::move(params), clock_);
  // The new tunnel is created before the old peer is touched, so a failure leaves the existing
  // peer, its tunnel and its path as they were.
  if (!tunnel) return tl::unexpected(wireguard(tunnel.error()));
  if (auto* old = find(peer)) {
    unindex(*old);
    peers_.erase(peer);
  }
  // A replaced peer keeps nothing of its former state: it has no active path, so it carries no
  // traffic until set_active_path is called again.
  PeerWgState state;
  state.id = std::make_shared<const std::string>(peer);
  state.tunnel = std::make_unique<peer::tunnel::WireGuardTunnel>(std::move(*tunnel));
  state.remote_public = remote_public;
  // Parsing comes first because the texts are moved away right after.
  state.allowed = parse_all(allowed_ips);
  state.allowed_ips = std::move(allowed_ips);
  peers_.emplace(peer, std::move(state));
  return {};
}

void WgDataPlane::remove_peer(std::string_view peer) {
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // The id and the path are read out of the state, so this has to precede the erase.
  unindex(it->second);
  peers_.erase(it);
}

tl::expected<std::optional<Encapsulated>, PathSwitchError> WgDataPlane::encapsulate(
    std::string_view peer, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  auto* state = find(peer);
  if (!state) return tl::unexpected(unknown(peer));
  // Returning before the tunnel is called leaves the session unchanged when there is nowhere to
  // send.
  if (!state->active_path) return std::optional<Encapsulated>();
  const auto n = state->tunnel->encapsulate(packet, out);
  if (!n) {
    // The tunnel's "no packet" is an ordinary outcome and becomes an empty optional; other errors
    // go to the caller.
    if (n.error().is_no_packet()) return std::optional<Encapsulated>();
    return tl::unexpected(wireguard(n.error()));
  }
  return Encapsulated{state->active_path->kind, state->active_path->remote, *n};
}

tl::expected<std::optional<std::pair<ActivePath, std::vector<std::uint8_t>>>, PathSwitchError>
WgDataPlane::encapsulate(std::string_view peer, std::span<const std::uint8_t> packet) {
  auto r = encapsulate(peer, packet, scratch_);
  if (!r) return tl::unexpected(r.error());
  if (!*r) return std::nullopt;
  std::vector<std::uint8_t> bytes(scratch_.begin(), scratch_.begin() + std::ptrdiff_t((*r)->len));
  // The pause flag here is a fixed false, not the value stored for the peer.
  return std::pair{ActivePath{(*r)->kind, (*r)->remote, false}, std::move(bytes)};
}

bool WgDataPlane::inner_source_allowed(std::string_view peer, const PeerWgState& state,
                                       std::span<const std::uint8_t> packet) const {
  const auto source = packet_source(packet);
  if (!source) {
    logging::remote_note(spdlog::level::debug, logging::hidden(peer), "inner packet refused",
                         "dropping decapsulated packet: unparseable inner IP header");
    return false;
  }
  if (!any_contains(state.allowed, *source)) {
    logging::remote_note(
        spdlog::level::debug, logging::hidden(peer), "inner packet refused",
        "dropping decapsulated packet: inner source outside peer allowed_ips (cryptokey routing)");
    return false;
  }
  return true;
}

tl::expected<DecapInto, PathSwitchError> WgDataPlane::decapsulate_into(
    std::string_view peer, const PathKind& arrival, std::span<const std::uint8_t> datagram,
    std::span<std::uint8_t> out) {
  auto* state = find(peer);
  if (!state) return tl::unexpected(unknown(peer));
  DecapInto result;
  const auto& path = state->active_path;
  // A datagram on another path, or on a paused relay, gives an empty result rather than an error.
  // The test stands before the tunnel call so that such a datagram cannot alter the session.
  if (!path || !same_path(arrival, *path) ||
      (arrival.is<model::event::path_kind::Relay>() && path->relay_inbound_paused))
    return result;
  result.remote = path->remote;
  std::optional<net::SocketAddress> source;
  // The tunnel learns a source address for ICE arrivals only, and it is the path's stored remote,
  // not one observed on the datagram.
  if (arrival.is<model::event::path_kind::Ice>()) source = path->remote;
  const auto written = state->tunnel->decapsulate_into(datagram, out, source);
  if (!written) {
    if (written.error().is_no_packet()) return result;
    return tl::unexpected(wireguard(written.error()));
  }
  using Kind = peer::tunnel::WireGuardTunnel::Written::Kind;
  if (written->kind == Kind::ToNetwork) {
    // Copied out at once, because each drain_network below writes into the same buffer. The loop
    // ends on an empty value or on "no packet", both of which mean that nothing is queued.
    result.to_network.emplace_back(out.begin(), out.begin() + std::ptrdiff_t(written->size));
    for (;;) {
      const auto more = state->tunnel->drain_network(out);
      if (!more) {
        if (more.error().is_no_packet()) break;
        return tl::unexpected(wireguard(more.error()));
      }
      if (!*more) break;
      result.to_network.emplace_back(out.begin(), out.begin() + std::ptrdiff_t(**more));
    }
  } else if (written->kind == Kind::ToTunnel) {
    // On refusal the decrypted bytes still lie in the caller's buffer; only a set to_tunnel_len
    // says that they may be used.
    if (inner_source_allowed(peer, *state, out.first(written->size)))
      result.to_tunnel_len = written->size;
  }
  return result;
}

tl::expected<DecapResult, PathSwitchError> WgDataPlane::decapsulate(
    std::string_view peer, const PathKind& arrival, std::span<const std::uint8_t> datagram) {
  auto r = decapsulate_into(peer, arrival, datagram, scratch_);
  if (!r) return tl::unexpected(r.error());
  DecapResult result{arrival, std::move(r->to_network), std::nullopt, r->remote};
  if (r->to_tunnel_len)
    result.to_tunnel.emplace(scratch_.begin(),
                             scratch_.begin() + std::ptrdiff_t(*r->to_tunnel_len));
  return result;
}

std::vector<SentDatagram> WgDataPlane::update_timers() {
  std::vector<SentDatagram> out;
  for (auto& [id, state] : peers_) {
    if (!state.active_path) continue;
    const auto n = state.tunnel->update_timers(scratch_);
    // A tunnel error is passed over like an idle timer, so one peer's failure does not hold back
    // the datagrams of the rest.
    if (!n || !*n) continue;
    out.push_back({state.id,
                   state.active_path->kind,
                   state.active_path->remote,
                   {scratch_.begin(), scratch_.begin() + std::ptrdiff_t(**n)}});
  }
  return out;
}

std::optional<async::Duration> WgDataPlane::time_to_next_timer() const {
  std::optional<async::Duration> soonest;
  for (const auto& [id, state] : peers_) {
    // Leaves out the same peers as update_timers, which does nothing for them; counting them would
    // wake the caller for no work. With timers due in 400 ms and 90 ms the answer is 90 ms.
    if (!state.active_path) continue;
    const auto d = state.tunnel->time_to_next_timer();
    if (d && (!soonest || *d < *soonest)) soonest = d;
  }
  return soonest;
}

tl::expected<std::optional<SentDatagram>, PathSwitchError> WgDataPlane::force_handshake(
    std::string_view peer) {
  auto* state = find(peer);
  if (!state) return tl::unexpected(unknown(peer));
  if (!state->active_path) return std::optional<SentDatagram>();
  const auto n = state->tunnel->force_handshake(scratch_);
  // Unlike in encapsulate, "no packet" is not singled out: whatever error the tunnel gives reaches
  // the caller.
  if (!n) return tl::unexpected(wireguard(n.error()));
  return SentDatagram{state->id,
                      state->active_path->kind,
                      state->active_path->remote,
                      {scratch_.begin(), scratch_.begin() + std::ptrdiff_t(*n)}};
}

tl::expected<void, PathSwitchError> WgDataPlane::set_active_path(std::string_view peer,
                                                                 ActivePath path) {
  auto* state = find(peer);
  if (!state) return tl::unexpected(unknown(peer));
  // If the path were overwritten first, the old address would go on naming this peer in
  // ice_peer_for.
  unindex(*state);
  state->active_path = std::move(path);
  index(*state);
  return {};
}

void WgDataPlane::clear_active_path(std::string_view peer) {
  if (auto* state = find(peer)) {
    unindex(*state);
    state->active_path.reset();
  }
}

// The pointer leads into the peer's own state. It follows a later set_active_path, but must not be
// used after clear_active_path, remove_peer or an upsert of the same peer.
const ActivePath* WgDataPlane::active_path(std::string_view peer) const {
  const auto* state = find(peer);
  return state && state->active_path ? &*state->active_path : nullptr;
}

// Applies from the next decrypted packet on; the tunnel and the path stay as they are.
void WgDataPlane::set_allowed_ips(std::string_view peer, std::vector<std::string> allowed_ips) {
  if (auto* state = find(peer)) {
    state->allowed = parse_all(allowed_ips);
    state->allowed_ips = std::move(allowed_ips);
  }
}

// The flag belongs to the path, not to the peer: it is ignored off a relay path, and the next
// set_active_path replaces it with the value in the new path.
void WgDataPlane::set_relay_inbound_paused(std::string_view peer, bool paused) {
  auto* state = find(peer);
  if (state && state->active_path && state->active_path->kind.is<model::event::path_kind::Relay>())
    state->active_path->relay_inbound_paused = paused;
}

std::optional<std::chrono::nanoseconds> WgDataPlane::time_since_last_handshake(
    std::string_view peer) const {
  const auto* state = find(peer);
  if (!state) return std::nullopt;
  return state->tunnel->time_since_last_handshake();
}

std::optional<model::platform::PeerLinkStats> WgDataPlane::link_stats(std::string_view peer) const {
  const auto* state = find(peer);
  if (!state) return std::nullopt;
  const auto [tx, rx] = state->tunnel->link_stats();
  model::platform::PeerLinkStats stats;
  stats.tx_bytes = tx;
  stats.rx_bytes = rx;
  return stats;
}

// The lookups by id cannot miss, since a peer leaves both indexes before it leaves the table. With
// two ICE peers and an unfamiliar address there is no telling whose datagram it is, so the result
// is null.
PeerId WgDataPlane::ice_peer_for(const net::SocketAddress& source) const {
  if (const auto it = ice_by_remote_.find(source); it != ice_by_remote_.end())
    return find(*it->second.begin())->id;
  if (ice_peers_.size() == 1) return find(*ice_peers_.begin())->id;
  return nullptr;
}

PeerId WgDataPlane::peer_id(std::string_view peer) const {
  const auto* state = find(peer);
  return state ? state->id : nullptr;
}

}  // namespace orvane::virarov::dataplane::wg_data
