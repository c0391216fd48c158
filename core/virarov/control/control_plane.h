// The control plane: the synchronous state machine that turns each network map and each later
// engine event into the ordered commands for the data plane and the platform. No I/O, no
// threads, no waiting; the engine actor is its only caller, one event at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/virarov/control/address_claims.h"
#include "core/virarov/control/answer_holders.h"
#include "core/virarov/control/control_diag_cell.h"
#include "core/virarov/control/netmap_state.h"
#include "core/virarov/control/resolved_route_store.h"
#include "core/virarov/model/events/control_plane.h"
#include "core/virarov/peer/conn_driver/peer_conn_driver.h"
#include "lib/secret/secret.h"

namespace orvane::virarov::control {
using peer::RosenpassPosture;

struct LocalIdentity {
  std::string public_key;  // also the local peer id
  secret::Array<32> private_key;
  RosenpassPosture rosenpass_posture = RosenpassPosture::Disabled;
  std::optional<secret::Array<32>> static_psk;
  std::optional<std::string> local_relay_address;
  bool local_relay_capable = false;
  stun::SocketAddress relay_endpoint;
  std::optional<std::uint16_t> wg_listen_port;
};
// Never a key or an address: presence flags and the posture's name.
std::string log_form(const LocalIdentity& value);

// The two environment switches, read once when the control plane is created.
bool lazy_env_switch(std::optional<std::string_view> value);
std::chrono::nanoseconds lazy_threshold_from(std::optional<std::string_view> value);
// The shortest lifetime an answered address is given, from "ORVANE_RESOLVED_LIFETIME_FLOOR_SECONDS"
// (1 to 300 seconds; anything else, or nothing, is the 5-minute default). It can only shorten
// the default: kit tests run a lifetime out in seconds.
std::chrono::seconds lifetime_floor_from(std::optional<std::string_view> value);

struct PeerSlot {
  peer::PeerConnDriver driver;
  std::optional<std::uint64_t> lazy_observed_rx;
  TrackedPeer tracked;
  model::event::IceCredentials local_ice;
  std::uint64_t last_activity_ms = 0;
  std::uint32_t wg_index = 0;
  bool lazy_capable = false;
  bool parked = false;
};

struct NsConfig {
  stun::IpAddress vdns_address;
  stun::IpAddress local_address;
  std::uint8_t local_prefix_len = 0;
  std::vector<model::platform::NsGroupConfig> groups;
  friend bool operator==(const NsConfig&, const NsConfig&) = default;
};

// A value last sent to the data plane, with "never sent" as a third state.
template <typename T>
struct LastSent {
  bool sent = false;
  std::optional<T> value;
};

struct PeerStatus {
  std::string text;
  std::optional<std::uint64_t> changed_at;
  std::optional<model::platform::ActiveTransport> transport;
};

struct DomainOwner {
  HaIdentity identity;
  std::string peer;
  friend bool operator==(const DomainOwner&, const DomainOwner&) = default;
};

class ControlPlane final : public model::event::EngineControlPlane {
 public:
  using Clock = std::function<std::uint64_t()>;
  using Random = std::function<std::uint64_t()>;

  // Reads the lazy-connection switches from the environment.
  explicit ControlPlane(LocalIdentity identity);
  ControlPlane(LocalIdentity identity, std::optional<std::string_view> lazy_env,
               std::optional<std::string_view> threshold_env);

  // Tests and benches: a manual clock (for the wall-clock stamps and the resolved routes'
  // lifetimes alike, or each its own) and a seeded random source.
  void set_clock(Clock clock) { set_clocks(clock, clock); }
  void set_clocks(Clock wall, Clock lifetimes) {
    clock_ = std::move(wall);
    lifetime_clock_ = std::move(lifetimes);
  }
  void set_random(Random random) { random_ = std::move(random); }

  void seed_exit_node_routing_enabled(bool enabled);
  void set_selector(model::netmap::RouteSelector selector) {
    netmap_.selector = std::move(selector);
  }
  void set_control_diag(ControlDiagCell cell) { diag_ = std::move(cell); }
  // The session's own lazy-connection setting, OR-ed into the rule.
  void set_local_lazy_enabled(bool enabled) { local_lazy_enabled_ = enabled; }
  // The addresses the device itself needs outside the tunnel: no answer routes them, and routed
  // answers they now claim are withdrawn.
  model::event::ControlPlaneOutcome set_host_claims(const HostClaims& host);
  // The host's networks and gateways anew, its services as they were.
  model::event::ControlPlaneOutcome set_host_neighbourhood(
      const model::event::platform_inbound::HostNeighbourhood& host) override;

  model::event::ControlPlaneOutcome apply_map(model::netmap::MapInput map) override;
  model::event::ControlPlaneOutcome handle_peer_event(const std::string& peer,
                                                      model::event::PeerDriverEvent event) override;
  model::event::ControlPlaneOutcome handle_guard_tick(const std::string& peer) override;
  model::event::ControlPlaneOutcome activate_peer(const std::string& peer) override;
  model::event::ControlPlaneOutcome park_peer(const std::string& peer, bool go_idle) override;
  model::event::ControlPlaneOutcome lazy_sweep(
      const std::unordered_map<std::string, model::platform::PeerLinkStats>& stats) override;
  model::event::ControlPlaneOutcome update_router_metrics(
      const std::unordered_map<std::string, model::platform::PeerIceStats>& stats) override;
  tl::expected<model::event::ControlPlaneOutcome, model::netmap::SelectionRejected> apply_selection(
      model::event::RouteSelectionOp op) override;
  model::netmap::RouteSelector selection_snapshot() const override { return netmap_.selector; }
  model::event::ControlPlaneOutcome resolve_domain(
      model::event::ResolvedDomainSignal signal) override;
  model::event::ControlPlaneOutcome expire_resolved(
      const std::vector<stun::IpAddress>& used) override;
  model::event::ControlPlaneOutcome expire_resolved() { return expire_resolved({}); }
  model::event::ControlPlaneOutcome apply_ns_group_health(
      std::uint64_t generation, std::vector<model::platform::NsGroupHealth> groups) override;
  model::event::ControlPlaneOutcome tunnel_configured(
      std::uint64_t revision, model::platform::TunnelConfig config) override;
  std::vector<std::string> peer_ids() const override;
  model::event::ControlPlaneOutcome close_all() override;
  bool lazy_connections_active() const override;
  void diag_set_session_state(model::platform::SessionState state) override {
    if (diag_) diag_->set_session_state(state);
  }
  void diag_mark_connected_start() override {
    if (diag_) diag_->mark_connected_start();
  }
  void diag_clear_tunnel() override {
    if (diag_) diag_->clear_tunnel();
  }

  // Read access for the engine, tests and benches.
  const control::NetmapState& netmap() const { return netmap_; }
  const LocalIdentity& identity() const { return identity_; }
  const std::map<std::string, PeerSlot>& peers() const { return peers_; }
  const std::map<HaIdentity, AppliedRoute>& route_owners() const { return route_owners_; }
  const std::optional<std::string>& exit_owner() const { return exit_owner_; }
  std::uint64_t exit_owner_refs() const { return exit_owner_refs_; }
  std::uint64_t tunnel_revision() const { return tunnel_revision_; }
  std::uint64_t binding_generation() const { return binding_generation_; }
  const std::vector<model::platform::NsGroupHealth>& ns_groups() const { return ns_groups_; }
  const control::ResolvedRouteStore& resolved_store() const { return resolved_store_; }
  std::chrono::nanoseconds lazy_inactivity_threshold() const { return lazy_threshold_; }
  const std::optional<model::platform::TunnelConfig>& applied_tunnel() const {
    return applied_tunnel_;
  }

  std::uint32_t alloc_wg_index();
  std::optional<__int128> route_score(const AppliedRoute& route) const;
  std::optional<DomainOwner> selected_domain_owner(std::string_view name) const;
  std::map<std::string, DomainOwner> selected_domain_patterns() const;
  std::map<std::string, std::vector<std::string>> desired_peer_routes() const;
  std::map<std::string, PeerStatus> status_map() const;
  std::vector<model::platform::PeerInfo> derive_peers_list(
      const std::map<std::string, PeerStatus>& status) const;
  std::vector<model::platform::NetworkInfo> derive_networks(
      const std::map<std::string, PeerStatus>& status,
      const std::unordered_map<std::string, std::vector<std::string>>& resolved) const;
  void project_exit_status(std::vector<model::platform::NetworkInfo>& networks) const;

  // The tunnel routes' ceilings for addresses learnt from DNS answers: per answer, and in total,
  // shared evenly by the routers of the selected domain routes so that none crowds out another.
  static constexpr std::size_t kMaxResolvedPerDomain = 64;
  static constexpr std::size_t kMaxResolvedTotal = 4096;
  // An address leaves after its answer's TTL, held within these bounds, unless traffic passed
  // through it: each use carries it that long again from the use. The floor covers applications
  // and connection pools that use an address a while past a short TTL; the ceiling is a day, the
  // longest common resolver caches keep an answer, so a host never holds an address whose route
  // is gone (the interceptor holds the TTL a client sees within it). Routes that keep their
  // addresses across answers keep each for the ceiling.
  static constexpr std::chrono::seconds kResolvedLifetimeFloor{5 * 60};
  std::chrono::seconds resolved_lifetime_floor() const { return lifetime_floor_; }
  void set_resolved_lifetime_floor(std::chrono::seconds floor) { lifetime_floor_ = floor; }
  static constexpr std::chrono::seconds kResolvedLifetimeCeiling{24 * 60 * 60};
  // How long the data plane's report of a use may take to arrive: an address whose lifetime ended
  // less than this ago is left to the tick that brings the report, not swept by an answer.
  static constexpr std::chrono::seconds kUseReportGrace{60};
  // What one router may hold of the total under the current map and selection.
  std::size_t resolved_share() const { return resolved_share_; }

 private:
  using Commands = std::vector<model::event::EngineCommand>;

  void emit_tunnel_if_changed(Commands& commands, bool force);
  void emit_platform_snapshots(Commands& commands);
  void emit_drive(const std::string& peer, peer::DriveOutcome drive,
                  model::event::ControlPlaneOutcome& out);
  void open_peer(TrackedPeer tracked, model::event::ControlPlaneOutcome& out);
  void close_peer(const std::string& peer, model::event::ControlPlaneOutcome& out);
  bool activate_peer_into(const std::string& peer, model::event::ControlPlaneOutcome& out);
  // `desired`: the map the same chain already derived, when nothing it depends on changed since.
  void emit_peer_routes(
      Commands& commands, bool force,
      std::optional<std::map<std::string, std::vector<std::string>>> desired = std::nullopt);
  void reselect_route_owners();
  void reconcile_resolved_routes();
  // Trims every router to its share of the resolved addresses after the share shrank.
  void trim_resolved_shares();
  void refresh_resolved_global_routes();
  // Returns the desired peer routes it derived, for the chain's later `emit_peer_routes`.
  std::optional<std::map<std::string, std::vector<std::string>>> emit_route_withdrawals(
      Commands& commands);
  void emit_dns_interceptor(Commands& commands, bool force);
  bool project_ns_health();
  void apply_ns_groups(Commands& commands);
  void rederive_routes(Commands& commands, bool force_dns, bool force_tunnel);
  void refresh_domain_patterns();
  model::event::IceCredentials fresh_ice_credentials();
  std::string peer_status_text(const PeerSlot& slot) const;
  // Withdraws routed answers' addresses that the claims now give to someone else; true when
  // any left.
  bool withdraw_claimed_resolved(std::vector<std::string>& notes);
  const control::AddressClaims& claims();
  // Which routers' answers route any of `wanted`.
  control::AnswerHolders answer_holders(const std::vector<stun::IpAddress>& wanted) const;
  // The addresses of `name`'s answer from `router`, serving the route `identity`, that may be
  // routed to it. Those whose traffic would go where the device does not mean it to (the host's
  // loopback or own addresses, the overlay's, past the answer's count) are added to `withheld`,
  // to be taken out of the answer; a note for each reason addresses were refused for.
  std::vector<stun::IpAddress> admissible_resolved(const std::string& router,
                                                   const HaIdentity& identity,
                                                   const std::string& name,
                                                   const std::vector<stun::IpAddress>& ips,
                                                   std::vector<stun::IpAddress>& withheld,
                                                   std::vector<std::string>& notes);
  // Whether a router of the route `identity` is still in the map, connected or not.
  bool route_has_router_in_map(const HaIdentity& identity) const;

  control::NetmapState netmap_;
  LocalIdentity identity_;
  std::vector<model::platform::NsGroupHealth> ns_groups_;
  std::optional<std::string> exit_owner_;
  std::uint64_t exit_owner_refs_ = 0;
  std::optional<model::platform::TunnelConfig> applied_tunnel_;
  std::optional<NsConfig> ns_config_;
  LastSent<model::event::DnsInterceptorActivation> last_interceptor_;
  LastSent<model::event::NsGroupsActivation> last_ns_activation_;
  std::chrono::nanoseconds lazy_threshold_{};
  std::map<std::string, PeerSlot> peers_;
  std::unordered_map<std::string, std::uint64_t> status_changed_at_;
  Clock clock_;
  // The resolved routes' lifetimes run on a clock that counts suspend (CLOCK_BOOTTIME): a step
  // of the wall clock neither ends them early nor keeps them past their time, and a night's
  // sleep counts against them.
  Clock lifetime_clock_;
  Random random_;
  control::ResolvedRouteStore resolved_store_;
  std::size_t resolved_share_ = kMaxResolvedTotal;
  // The map's, the host's and the peers' endpoints' claims; the map's part is built from a new
  // map when first needed.
  control::AddressClaims claims_;
  HostClaims host_;  // as last set
  bool map_claims_stale_ = true;
  // The claims' version the routed answers were last checked against: a map that claims the
  // same addresses needs no walk over them. A version, not a copy of the claims: claims that
  // change and change back have a new one, so answers admitted in between are checked again.
  std::optional<std::uint64_t> swept_claims_;
  std::unordered_map<std::string, HaIdentity> resolved_domain_owners_;
  std::unordered_map<std::string, model::platform::PeerIceStats> router_metrics_;
  // What one route may keep of the total under the current map and selection.
  std::size_t retained_share_ = kMaxResolvedTotal;
  std::chrono::seconds lifetime_floor_ = kResolvedLifetimeFloor;
  std::optional<ControlDiagCell> diag_;
  std::map<HaIdentity, AppliedRoute> route_owners_;
  std::vector<HaIdentity> route_identities_;            // of netmap_.routes, index by index
  std::map<std::string, DomainOwner> domain_patterns_;  // cached per owner selection
  // Every stored name was found valid against these versions of the patterns and the store.
  std::uint64_t patterns_version_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> reconciled_at_;
  std::uint64_t tunnel_revision_ = 0;
  std::optional<std::map<std::string, std::vector<std::string>>> published_peer_routes_;
  std::uint64_t binding_generation_ = 0;
  std::map<std::string, DomainOwner> last_domain_patterns_;
  std::uint32_t next_wg_index_ = 1;
  bool lazy_env_enabled_ = false;
  bool local_lazy_enabled_ = false;
};

// Secure random 64-bit values from the system source.
std::uint64_t secure_random_u64();

}  // namespace orvane::virarov::control
