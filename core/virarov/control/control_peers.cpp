// Peer lifecycle: opening and closing slots as the map changes, feeding driver events, and lazy
// connections (parked peers woken by traffic or a remote offer, parked again when idle).
#include "core/virarov/control/control_plane.h"
#include "lib/ice/agent.h"

namespace orvane::virarov::control {

namespace cmd = model::event::engine_command;

// Both strings come from the injected generator, ufrag first, so swapping the two calls changes
// what a fixed generator yields.
model::event::IceCredentials ControlPlane::fresh_ice_credentials() {
  auto ufrag = ::ice::random_ice_chars(16, random_);
  auto pwd = ::ice::random_ice_chars(32, random_);
  return model::event::IceCredentials{std::move(ufrag), secret::String(pwd)};
}

// Derived on each call, not stored. One working link, ICE or relay, is enough for "Connected";
// handle_peer_event compares this text before and after an event to detect a change.
std::string ControlPlane::peer_status_text(const PeerSlot& slot) const {
  if (!slot.driver.is_open()) return "Idle";
  return slot.driver.ice_up() || slot.driver.relay_up() ? "Connected" : "Connecting";
}

// Turns a driver's outcome into engine commands tagged with the peer. The outcome is taken by
// value because its commands and remote offer are moved out.
void ControlPlane::emit_drive(const std::string& peer, peer::DriveOutcome drive,
                              model::event::ControlPlaneOutcome& out) {
  for (auto& c : drive.commands) out.commands.emplace_back(cmd::Peer{peer, std::move(c)});
  if (drive.arm_guard) {
    out.commands.emplace_back(
        cmd::ArmTimer{model::event::timer::PeerGuard{peer}, *drive.arm_guard});
  }
  if (drive.psk_error) {
    out.errors.push_back("psk selection failed: " + std::string(peer::message(*drive.psk_error)));
  }
  // The offer leaves as a command, behind the driver's own, instead of re-entering handle_event
  // from here.
  if (drive.remote) {
    out.commands.emplace_back(cmd::PeerDriverEvent{
        peer, model::event::driver_event::RemoteOffer{std::move(*drive.remote)}});
  }
}

void ControlPlane::open_peer(TrackedPeer tracked, model::event::ControlPlaneOutcome& out) {
  const auto id = tracked.public_key;
  // An existing slot is left as it is, so a changed peer has to be closed first, as apply_map
  // does.
  if (peers_.contains(id)) return;
  const bool lazy = lazy_connections_active() && !netmap_.lazy_exclude.contains(id);
  auto local_ice = fresh_ice_credentials();
  const auto wg_index = alloc_wg_index();
  const auto r1 = random_();
  const auto r2 = random_();
  const auto r3 = random_();
  peer::PeerDriverConfig config;
  config.max_backoff = peer::peer_connection_timeout(r1);
  config.jitter_seed = r2;
  // Spreads first offers over 0 to 299 ms: a draw of 1234 gives 1234 % 300 = 34 ms.
  config.initial_offer_delay = std::chrono::milliseconds(r3 % 300);
  config.local_peer_id = identity_.public_key;
  config.remote_peer_id = id;
  config.offer_material.ice = local_ice;
  config.offer_material.version = "virarov-s6";
  config.offer_material.relay_srv_address = identity_.local_relay_address;
  config.offer_material.wg_listen_port = identity_.wg_listen_port;
  config.local_relay_address = identity_.local_relay_address;
  config.relay_endpoint = identity_.relay_endpoint;
  config.static_psk = identity_.static_psk;
  config.local_relay_capable = identity_.local_relay_capable;
  config.rosenpass_posture = identity_.rosenpass_posture;

  // Queued ahead of the driver's commands, and built before the credentials and the tracked peer
  // are moved into the slot below.
  out.commands.emplace_back(cmd::PeerOpened{id, local_ice, tracked.allowed_prefixes, wg_index});
  PeerSlot slot{peer::PeerConnDriver(std::move(config)),
                std::nullopt,
                std::move(tracked),
                std::move(local_ice),
                clock_(),
                wg_index,
                lazy,
                lazy};
  peer::DriveOutcome drive;
  // A lazy peer's driver is configured but not opened; activate_peer_into opens it when traffic or
  // a remote offer wakes the peer.
  if (!lazy) drive = slot.driver.open();
  peers_.emplace(id, std::move(slot));
  if (lazy) out.commands.emplace_back(cmd::PeerParked{id});
  emit_drive(id, std::move(drive), out);
}

// Takes the slot out of the map before closing its driver, and queues PeerClosed after the
// driver's last commands. `peer` is still used after the erase, so it must not refer to the map's
// own key.
void ControlPlane::close_peer(const std::string& peer, model::event::ControlPlaneOutcome& out) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto slot = std::move(it->second);
  peers_.erase(it);
  status_changed_at_.erase(peer);
  router_metrics_.erase(peer);
  claims_.set_endpoint(peer, std::nullopt);
  emit_drive(peer, slot.driver.close(), out);
  out.commands.emplace_back(cmd::PeerClosed{peer});
}

// Opens a parked peer's driver and appends to `out`; returns false without changes for an unknown
// or awake peer. Routes and snapshots are left to the caller, so apply_map can wake several peers
// and derive routes once.
bool ControlPlane::activate_peer_into(const std::string& peer,
                                      model::event::ControlPlaneOutcome& out) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.parked) return false;
  auto& slot = it->second;
  slot.parked = false;
  // With no remembered byte count, the next sweep records a new baseline instead of measuring idle
  // time.
  slot.lazy_observed_rx.reset();
  slot.last_activity_ms = clock_();
  auto drive = slot.driver.open();
  out.commands.emplace_back(cmd::PeerActivated{peer});
  emit_drive(peer, std::move(drive), out);
  return true;
}

// Keeps the same order as apply_map: withdrawals, DNS interceptor, tunnel, then peer routes. The
// set worked out with the withdrawals is handed on to emit_peer_routes, so both steps use one
// view.
void ControlPlane::rederive_routes(Commands& commands, bool force_dns, bool force_tunnel) {
  reselect_route_owners();
  reconcile_resolved_routes();
  // Nothing between the withdrawals and the peer routes changes what the peers should carry.
  auto desired = emit_route_withdrawals(commands);
  emit_dns_interceptor(commands, force_dns);
  emit_tunnel_if_changed(commands, force_tunnel);
  emit_peer_routes(commands, false, std::move(desired));
}

model::event::ControlPlaneOutcome ControlPlane::activate_peer(const std::string& peer) {
  model::event::ControlPlaneOutcome out;
  if (!activate_peer_into(peer, out)) return out;
  status_changed_at_[peer] = clock_();
  rederive_routes(out.commands, false, false);
  emit_platform_snapshots(out.commands);
  return out;
}

model::event::ControlPlaneOutcome ControlPlane::park_peer(const std::string& peer, bool go_idle) {
  model::event::ControlPlaneOutcome out;
  auto it = peers_.find(peer);
  // An unknown, non-lazy or already parked peer yields an empty outcome, so a repeated call
  // changes nothing.
  if (it == peers_.end() || !it->second.lazy_capable || it->second.parked) return out;
  auto& slot = it->second;
  slot.parked = true;
  slot.lazy_observed_rx.reset();
  slot.last_activity_ms = clock_();
  emit_drive(peer, slot.driver.close(), out);
  if (go_idle) out.commands.emplace_back(cmd::SignalGoIdle{peer});
  out.commands.emplace_back(cmd::PeerParked{peer});
  status_changed_at_[peer] = clock_();
  rederive_routes(out.commands, false, false);
  emit_platform_snapshots(out.commands);
  return out;
}

// Parks lazy peers whose received byte count has stood still for longer than the threshold. Sent
// bytes do not count as activity.
model::event::ControlPlaneOutcome ControlPlane::lazy_sweep(
    const std::unordered_map<std::string, model::platform::PeerLinkStats>& stats) {
  const auto now = clock_();
  const auto threshold_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(lazy_threshold_).count());
  // Parking waits until the scan is over, because park_peer re-derives routes and snapshots across
  // the peers being walked here.
  std::vector<std::string> idle;
  for (auto& [id, slot] : peers_) {
    if (!slot.lazy_capable || slot.parked) continue;
    const auto it = stats.find(id);
    // Without statistics there is no proof of idleness, so the idle time starts again from now.
    if (it == stats.end()) {
      slot.lazy_observed_rx.reset();
      slot.last_activity_ms = now;
      continue;
    }
    const auto rx = it->second.rx_bytes;
    // An unset count equals no number, so the first sample just sets the baseline. With a 900 s
    // threshold, a count unchanged for exactly 900 s keeps the peer awake; at 901 s it is parked.
    if (slot.lazy_observed_rx == rx) {
      // The clock may be the wall clock; if it steps back, idle time reads 0 instead of wrapping
      // and parking the peer at once.
      const auto idle_ms = now > slot.last_activity_ms ? now - slot.last_activity_ms : 0;
      if (idle_ms > threshold_ms) idle.push_back(id);
    } else {
      slot.lazy_observed_rx = rx;
      slot.last_activity_ms = now;
    }
  }
  model::event::ControlPlaneOutcome out;
  for (const auto& id : idle) {
    auto parked = park_peer(id, true);
    for (auto& c : parked.commands) out.commands.push_back(std::move(c));
    for (auto& e : parked.errors) out.errors.push_back(std::move(e));
  }
  return out;
}

model::event::ControlPlaneOutcome ControlPlane::handle_peer_event(
    const std::string& peer, model::event::PeerDriverEvent event) {
  model::event::ControlPlaneOutcome out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    out.errors.push_back("peer event for unknown peer");
    return out;
  }
  bool woken = false;
  // Wakes the peer first, so that the offer or answer below reaches an opened driver. Other events
  // leave it parked.
  if (it->second.lazy_capable && it->second.parked &&
      (event.is<model::event::driver_event::RemoteOffer>() ||
       event.is<model::event::driver_event::RemoteAnswer>())) {
    woken = activate_peer_into(peer, out);
  }
  // `it` is still valid, as waking a peer neither adds nor removes slots. The "before" values are
  // taken after the wake and would not show it, hence the separate `woken` flag in the test below.
  auto& slot = it->second;
  const auto status_before = peer_status_text(slot);
  const auto priority_before = slot.driver.priority();
  // The peer's underlay endpoint is no router's to route: the host reaches it directly.
  std::optional<stun::IpAddress> endpoint;
  // Copied out now, because the event is moved into the driver on the next step.
  if (const auto* ready = event.get_if<model::event::driver_event::IceReady>())
    endpoint = ready->info.endpoint.ip;
  emit_drive(peer, slot.driver.handle_event(std::move(event)), out);
  const bool withdrew =
      endpoint && claims_.set_endpoint(peer, endpoint) && withdraw_claimed_resolved(out.errors);
  if (slot.driver.priority() != priority_before || peer_status_text(slot) != status_before ||
      woken || withdrew) {
    rederive_routes(out.commands, false, false);
    status_changed_at_[peer] = clock_();
    emit_platform_snapshots(out.commands);
  }
  return out;
}

// Takes the ordinary event path, so a tick for a peer closed in the meantime leaves one error
// entry and no commands, and a tick does not wake a parked peer.
model::event::ControlPlaneOutcome ControlPlane::handle_guard_tick(const std::string& peer) {
  return handle_peer_event(peer, model::event::driver_event::GuardTick{});
}

}  // namespace orvane::virarov::control
