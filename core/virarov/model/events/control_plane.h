// The control plane as the engine actor calls it: one operation per event, each answered with
// the commands to carry out in order, the soft errors to log and the count of route ids a
// selection named that matched nothing. The control plane itself implements this interface;
// engine tests script it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/model/events/engine_command.h"
#include "core/virarov/model/events/engine_event.h"
#include "core/virarov/model/events/peer_records.h"
#include "core/virarov/model/netmap/map_input.h"
#include "core/virarov/model/netmap/route_selector.h"
#include "core/virarov/model/platform/ns_group.h"
#include "core/virarov/model/platform/records.h"
#include "core/virarov/model/selection_store/selection_store.h"

namespace orvane::virarov::model::event {

struct ControlPlaneOutcome {
  std::vector<event::EngineCommand> commands;  // in the order to be executed
  std::vector<std::string> errors;             // soft errors
  std::uint32_t unrecognized_ids = 0;
  friend bool operator==(const ControlPlaneOutcome&, const ControlPlaneOutcome&) = default;
};
std::string log_form(const ControlPlaneOutcome& value);

class EngineControlPlane {
 public:
  virtual ~EngineControlPlane() = default;

  virtual ControlPlaneOutcome apply_map(netmap::MapInput map) = 0;
  virtual ControlPlaneOutcome handle_peer_event(const std::string& peer,
                                                event::PeerDriverEvent event) = 0;
  virtual ControlPlaneOutcome handle_guard_tick(const std::string& peer) = 0;
  virtual ControlPlaneOutcome activate_peer(const std::string& peer) = 0;
  virtual ControlPlaneOutcome park_peer(const std::string& peer, bool go_idle) = 0;
  virtual ControlPlaneOutcome lazy_sweep(
      const std::unordered_map<std::string, platform::PeerLinkStats>& stats) = 0;
  virtual ControlPlaneOutcome update_router_metrics(
      const std::unordered_map<std::string, platform::PeerIceStats>& stats) = 0;
  virtual tl::expected<ControlPlaneOutcome, netmap::SelectionRejected> apply_selection(
      event::RouteSelectionOp op) = 0;
  virtual netmap::RouteSelector selection_snapshot() const = 0;
  virtual ControlPlaneOutcome resolve_domain(event::ResolvedDomainSignal signal) = 0;
  // The host's networks and gateways as they are now: answers withhold them from here on, and
  // routed addresses they now claim leave their routers.
  virtual ControlPlaneOutcome set_host_neighbourhood(const platform_inbound::HostNeighbourhood&) {
    return {};
  }
  // Withdraws the resolved addresses whose lifetime has run out; called on the engine's tick.
  // `used` (sorted): the addresses traffic passed through, either way, since the last tick; each
  // lives on from now by the span its answer granted.
  virtual ControlPlaneOutcome expire_resolved(const std::vector<stun::IpAddress>& used) {
    (void)used;
    return {};
  }
  virtual ControlPlaneOutcome apply_ns_group_health(
      std::uint64_t generation, std::vector<platform::NsGroupHealth> groups) = 0;
  virtual ControlPlaneOutcome tunnel_configured(std::uint64_t revision,
                                                platform::TunnelConfig config) = 0;
  // The tracked peers' ids, in no promised order.
  virtual std::vector<std::string> peer_ids() const = 0;
  virtual ControlPlaneOutcome close_all() = 0;
  // Whether lazy connections are in effect (read after Start, each map and each sweep).
  virtual bool lazy_connections_active() const = 0;

  // The session part of the control plane's diagnostics cell, written by the engine actor as
  // it starts and stops; a control plane without a cell ignores them.
  virtual void diag_set_session_state(platform::SessionState) {}
  virtual void diag_mark_connected_start() {}
  virtual void diag_clear_tunnel() {}
};

// The persisted form of a selection, and back.
selection_store::PersistedSelection persisted_selection(const netmap::RouteSelector& selector);
netmap::RouteSelector selector_from(selection_store::PersistedSelection persisted);

}  // namespace orvane::virarov::model::event
