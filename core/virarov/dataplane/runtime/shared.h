// The data plane's shared state for one generation. Every copy refers to the same parts, each
// behind its own named lock, so the packet path, the command pump and the status readers never
// wait on one global lock. Lock order: "policy" < "route_overlay" < "materials" < "wg";
// "policy" < "parked", "handles" and the TURN registry's lock. Datagrams are sent only after
// "materials" and "wg" are released, and the egress path's only after "policy" too: its sealed
// datagrams pass through a bounded hand-off queue (its own leaf lock) in the filter's order.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/dataplane/filter/filter_authority.h"
#include "core/virarov/dataplane/runtime/egress_queue.h"
#include "core/virarov/dataplane/runtime/handles.h"
#include "core/virarov/dataplane/runtime/route_table.h"
#include "core/virarov/dataplane/runtime/tunnel_dns.h"
#include "core/virarov/dataplane/runtime/wg_data.h"
#include "core/virarov/engine/handle/engine_handle.h"
#include "core/virarov/model/platform/platform.h"
#include "core/virarov/peer/relay_adapter/relay_manager_adapter.h"
#include "core/virarov/peer/turn/turn_registry.h"
#include "lib/async/clock.h"

namespace orvane::virarov::dataplane::runtime {

using wg_data::Key32;
using wg_data::PathKind;
using wg_data::PeerId;
using wg_data::StringLess;
using Instant = std::chrono::steady_clock::time_point;

struct WgPeerMaterial {
  std::vector<std::string> allowed_ips;
  Key32 remote_public{};
  std::uint32_t wg_index = 0;
};
// "WgPeerMaterial { remote_public: \"[redacted]\", wg_index: 7, allowed_ips: 2 }"
std::string log_form(const WgPeerMaterial& value);

struct PskNotApplied {};
struct PskNone {};
using AppliedPsk = std::variant<PskNotApplied, PskNone, Key32>;

struct PeerMaterialState {
  WgPeerMaterial material;  // allowed_ips merged with the route overlay
  std::vector<std::string> base_allowed_ips;
  AppliedPsk applied_psk = PskNotApplied{};
  std::vector<wg_data::ParsedPrefix> parsed;  // the merged list, parsed once
  std::size_t own_parsed = 0;  // the first ones, parsed from the peer's own addresses
};

struct ParkedPeerState {
  bool wake_requested = false;
};

// "peer id is not valid base64" or "WG public key must be 32 bytes".
tl::expected<Key32, std::string> decode_wg_key(std::string_view peer_id);
std::vector<std::string> merge_allowed_ips(const std::vector<std::string>& base,
                                           const std::vector<std::string>* overlay);

using MaterialMap = std::map<std::string, PeerMaterialState, StringLess>;
using RouteMap = dataplane::policy_filter::PrefixMap;

class DataPlaneShared final : public model::platform::PeerHandshakeSource,
                              public model::platform::PeerIceSource,
                              public model::platform::PeerLinkStatsSource {
 public:
  using Clock = std::shared_ptr<const async::Clock>;
  using RelayAdapter = std::shared_ptr<peer::relay_mgr::RelayManagerAdapter>;

  struct Parts;

  // A fresh state: no peers, no DNS, a TURN registry built with `protect` for both socket kinds.
  // `policy` is the packet filter the engine handle's authority observer keeps in step.
  DataPlaneShared(std::shared_ptr<HandlesLock> handles, RelayAdapter relay,
                  const wg::PrivateKey& private_key, engine::EngineHandle engine,
                  std::shared_ptr<policy_filter::PolicyLock> policy, ProtectHook protect,
                  Clock clock = async::SystemClock::shared());

  // Assembly only, before the first copy is handed out.
  void replace_turn(std::shared_ptr<peer::turn::TurnRegistry> turn);
  void set_dns_forwarder_tcp_protect(ProtectHook hook);
  void set_tunnel_dns(std::shared_ptr<TunnelDns> dns);

  // Peer registry.
  void register_peer(const std::string& peer, WgPeerMaterial material);
  void remove_peer(std::string_view peer);
  void park_peer(const std::string& peer);
  void activate_peer(std::string_view peer);
  tl::expected<void, std::string> set_wg_endpoint(std::string_view peer, const PathKind& kind,
                                                  const net::SocketAddress& remote,
                                                  const std::optional<Key32>& psk);
  void set_peer_routes(RouteMap routes);
  void set_relay_paused(std::string_view peer, bool paused);
  std::vector<std::string> registered_peers();
  std::size_t registered_peer_count();
  bool handshake_completed(std::string_view peer);

  std::optional<std::string> route_lookup(const net::IpAddress& destination);
  PeerId route_lookup_shared(const net::IpAddress& destination);
  // The peer for a packet from the TUN device to `destination`; the address is marked used,
  // routed or not.
  PeerId route_packet(const net::IpAddress& destination);

  void publish_ice_stats(std::unordered_map<std::string, model::platform::PeerIceStats> stats);
  std::unordered_map<std::string, model::platform::PeerIceStats> ice_stats(
      model::platform::PeerIds peers) override;
  std::unordered_map<std::string, model::platform::PeerLinkStats> link_stats(
      model::platform::PeerIds peers) override;
  std::unordered_map<std::string, std::uint64_t> last_handshake_at_ms(
      model::platform::PeerIds peers) override;
  std::vector<net::IpAddress> take_used_addresses() override;

  // The packet paths (send.h, receive.h), for callers outside the data-plane loop.
  void handle_tun_packet(std::span<const std::uint8_t> packet);
  void egress_to_peer(std::string_view peer, std::span<const std::uint8_t> packet);
  void send_via(std::string_view peer, const PathKind& kind, const net::SocketAddress& remote,
                std::span<const std::uint8_t> datagram);
  void deliver_decapsulated(std::string_view peer, std::span<const std::uint8_t> packet);
  void tun_write(std::span<const std::uint8_t> packet);

  std::shared_ptr<peer::socket::SharedUdpSocket> udp_socket();
  // A WireGuard datagram from the shared socket; `buffer` receives the decrypted packet.
  void handle_udp_datagram(std::span<const std::uint8_t> datagram, const net::SocketAddress& source,
                           std::span<std::uint8_t> buffer);
  struct RelayPoll {
    bool open = false;     // some peer has a relay connection
    bool handled = false;  // some payload was taken
  };
  RelayPoll poll_relay_inbound(std::span<std::uint8_t> buffer);
  bool poll_turn_inbound(Instant now, std::span<std::uint8_t> scratch,
                         peer::turn::TurnRegistry::WireReadiness hint);

  // What the data-plane loop drives besides the packet paths.
  void run_timers();
  // How long until run_timers next has work; nothing while no peer's timer runs.
  std::optional<async::Duration> time_to_timers();
  // The data-plane loop sleeps until its next deadline: a change made on another thread that
  // can bring a deadline forward (a new path, a handshake wanted, a refresh) wakes it.
  void wake_loop();
  int loop_wake_fd() const;
  void take_loop_wake();

  // Parts for the tunnel DNS components and the assembly.
  engine::EngineHandle& engine();
  const std::shared_ptr<policy_filter::PolicyLock>& policy_filter() const;
  peer::turn::TurnRegistry& turn();
  const std::shared_ptr<peer::turn::TurnRegistry>& turn_shared();
  const RelayAdapter& relay() const;
  const std::shared_ptr<HandlesLock>& handles() const;
  const ProtectHook& dns_forwarder_protect() const;
  const ProtectHook& dns_forwarder_tcp_protect() const;
  std::atomic<bool>& ns_health_pending();
  TunnelDns* tunnel_dns() const;
  const wg::PrivateKey& private_key() const;
  const Clock& clock() const;

 private:
  // The packet paths read the parts they need directly.
  friend class SendPath;
  friend class ReceivePath;

  std::shared_ptr<Parts> parts_;
};

}  // namespace orvane::virarov::dataplane::runtime
