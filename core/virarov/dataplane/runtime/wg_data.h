// One WireGuard tunnel per peer with the path it is reached on (its active path) and the
// addresses cryptokey routing accepts from it. Lives behind the lock "wg"; every operation runs
// with that lock held by the caller. Datagrams arriving on another path than the active one
// never reach the tunnel.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/dataplane/prefix/ip_prefix.h"
#include "core/virarov/model/events/peer_records.h"
#include "core/virarov/model/platform/records.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/async/clock.h"
#include "lib/net/address.h"

namespace orvane::virarov::dataplane::wg_data {

using PathKind = model::event::PathKind;
using Key32 = std::array<std::uint8_t, 32>;
// A peer id shared between the registry's tables, so the packet path copies no text.
using PeerId = std::shared_ptr<const std::string>;

inline constexpr std::size_t kScratchLen = 65535;
inline constexpr std::uint16_t kPersistentKeepalive = 25;
inline constexpr std::uint16_t kDefaultMtu = 1280;

struct ActivePath {
  PathKind kind;
  net::SocketAddress remote;
  bool relay_inbound_paused = false;
};
// "ActivePath { kind: Ice, relay_inbound_paused: false, .. }"
std::string log_form(const ActivePath& value);

struct PathSwitchError {
  struct UnknownPeer {
    std::string peer;
  };
  struct WireGuard {
    std::string text;
  };
  std::variant<UnknownPeer, WireGuard> kind;
  // "unknown peer {}" or "wireguard: {}"
  std::string to_string() const;
};

struct DecapResult {
  PathKind path_kind;
  std::vector<std::vector<std::uint8_t>> to_network;
  std::optional<std::vector<std::uint8_t>> to_tunnel;
  net::SocketAddress remote;
};
// "DecapResult { to_tunnel_present: true, to_network_len: 0, path_kind: Ice, .. }"
std::string log_form(const DecapResult& value);

// The packet path's form: the decrypted packet stays in the caller's buffer.
struct DecapInto {
  std::vector<std::vector<std::uint8_t>> to_network;  // empty for data packets: no allocation
  std::optional<std::size_t> to_tunnel_len;           // bytes at the start of the caller's buffer
  net::SocketAddress remote;
};

struct Encapsulated {
  PathKind kind;
  net::SocketAddress remote;
  std::size_t len = 0;  // bytes at the start of the caller's buffer
};

struct SentDatagram {
  PeerId peer;
  PathKind kind;
  net::SocketAddress remote;
  std::vector<std::uint8_t> datagram;
};

struct StringLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

// Parsed once from the texts; matching keeps the texts' meaning (ip_in_prefix).
std::vector<ParsedPrefix> parse_all(const std::vector<std::string>& prefixes);
bool any_contains(const std::vector<ParsedPrefix>& prefixes, const net::IpAddress& address);
// The source address of an IPv4 (20+ bytes) or IPv6 (40+ bytes) packet.
std::optional<net::IpAddress> packet_source(std::span<const std::uint8_t> packet);
std::optional<net::IpAddress> packet_destination(std::span<const std::uint8_t> packet);

class WgDataPlane {
 public:
  using Clock = std::shared_ptr<const async::Clock>;
  explicit WgDataPlane(Clock clock = async::SystemClock::shared());

  bool has_peer(std::string_view peer) const;
  tl::expected<void, PathSwitchError> upsert_peer(
      const std::string& peer, const wg::PrivateKey& private_key, const Key32& remote_public,
      const std::optional<Key32>& psk, std::uint32_t wg_index, std::vector<std::string> allowed_ips,
      std::uint16_t mtu = kDefaultMtu);
  void remove_peer(std::string_view peer);

  // Nothing to send is an empty optional.
  tl::expected<std::optional<Encapsulated>, PathSwitchError> encapsulate(
      std::string_view peer, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // The allocating form: the datagram copied out of the scratch buffer.
  tl::expected<std::optional<std::pair<ActivePath, std::vector<std::uint8_t>>>, PathSwitchError>
  encapsulate(std::string_view peer, std::span<const std::uint8_t> packet);

  tl::expected<DecapInto, PathSwitchError> decapsulate_into(std::string_view peer,
                                                            const PathKind& arrival,
                                                            std::span<const std::uint8_t> datagram,
                                                            std::span<std::uint8_t> out);
  tl::expected<DecapResult, PathSwitchError> decapsulate(std::string_view peer,
                                                         const PathKind& arrival,
                                                         std::span<const std::uint8_t> datagram);

  std::vector<SentDatagram> update_timers();
  // How long until update_timers next has work for some peer on a path; nothing when none.
  std::optional<async::Duration> time_to_next_timer() const;
  tl::expected<std::optional<SentDatagram>, PathSwitchError> force_handshake(std::string_view peer);

  tl::expected<void, PathSwitchError> set_active_path(std::string_view peer, ActivePath path);
  void clear_active_path(std::string_view peer);
  const ActivePath* active_path(std::string_view peer) const;
  void set_allowed_ips(std::string_view peer, std::vector<std::string> allowed_ips);
  void set_relay_inbound_paused(std::string_view peer, bool paused);
  std::optional<std::chrono::nanoseconds> time_since_last_handshake(std::string_view peer) const;
  std::optional<model::platform::PeerLinkStats> link_stats(std::string_view peer) const;

  // The peer a datagram from `source` on the shared socket belongs to: the first (smallest id)
  // with an ICE path to exactly that address, else the only peer with an ICE path at all.
  PeerId ice_peer_for(const net::SocketAddress& source) const;
  PeerId peer_id(std::string_view peer) const;
  std::size_t peer_count() const { return peers_.size(); }

 private:
  struct PeerWgState {
    PeerId id;
    std::optional<ActivePath> active_path;
    std::unique_ptr<peer::tunnel::WireGuardTunnel> tunnel;
    Key32 remote_public{};
    std::vector<std::string> allowed_ips;
    std::vector<ParsedPrefix> allowed;
  };
  PeerWgState* find(std::string_view peer);
  const PeerWgState* find(std::string_view peer) const;
  void unindex(const PeerWgState& state);
  void index(const PeerWgState& state);
  // Cryptokey routing of a decrypted packet.
  bool inner_source_allowed(std::string_view peer, const PeerWgState& state,
                            std::span<const std::uint8_t> packet) const;

  Clock clock_;
  std::vector<std::uint8_t> scratch_;
  std::map<std::string, PeerWgState, StringLess> peers_;
  // Peers with an ICE path, by remote address and all together.
  std::unordered_map<net::SocketAddress, std::set<std::string, StringLess>> ice_by_remote_;
  std::set<std::string, StringLess> ice_peers_;
};

}  // namespace orvane::virarov::dataplane::wg_data
