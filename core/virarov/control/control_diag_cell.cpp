/*
 * Gathers diagnostics from separate producers under one mutex and builds copies of them on
 * request. Setters overwrite their fields while holding the lock; readers take the same lock, copy
 * the fields and turn stored steady-clock instants into ages. Both clocks are injected functions
 * called with the lock held, so a clock must not call back into the cell.
 */
#include "core/virarov/control/control_diag_cell.h"

namespace orvane::virarov::control {

std::uint64_t system_now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge value in the
  // unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ControlDiagCell::ControlDiagCell()
    : ControlDiagCell([] { return std::chrono::steady_clock::now(); }, system_now_millis) {}

// Copies of the cell point to this one allocation, so a write through one copy shows in reads
// through another.
ControlDiagCell::ControlDiagCell(SteadyClock steady, WallClock wall)
    : shared_(std::make_shared<Shared>()) {
  shared_->steady = std::move(steady);
  shared_->wall = std::move(wall);
}

// Declares the guard and `s` in the setter's own scope, so the lock lasts until the setter
// returns. It expands to more than one statement and cannot be the body of an unbraced if.
#define ORVANE_DIAG_LOCKED std::lock_guard<std::mutex> guard(shared_->lock); auto& s = shared_->state

void ControlDiagCell::set_session_state(model::platform::SessionState state) {
  ORVANE_DIAG_LOCKED;
  s.session_state = state;
}
void ControlDiagCell::set_mgmt_state(model::platform::MgmtState state, std::uint32_t reconnects) {
  ORVANE_DIAG_LOCKED;
  s.mgmt_state = state;
  s.mgmt_reconnects = reconnects;
}
void ControlDiagCell::mark_mgmt_synced() {
  ORVANE_DIAG_LOCKED;
  s.mgmt_last_sync_epoch_ms = shared_->wall();
}
void ControlDiagCell::set_signal_state(model::platform::SignalState state) {
  ORVANE_DIAG_LOCKED;
  s.signal_state = state;
}
void ControlDiagCell::mark_signal_connected() {
  ORVANE_DIAG_LOCKED;
  s.signal_state = model::platform::SignalState::Connected;
  // Overwritten on each connect, so the stream age starts again from zero.
  s.signal_connected_at = shared_->steady();
}
void ControlDiagCell::mark_connected_start() {
  ORVANE_DIAG_LOCKED;
  // The first call wins and nothing in the cell clears the value, so uptime runs on through
  // reconnects.
  if (!s.connected_start) s.connected_start = shared_->steady();
}
void ControlDiagCell::set_netmap_state(std::uint64_t revision, bool lazy) {
  ORVANE_DIAG_LOCKED;
  s.netmap_rev = revision;
  s.lazy_connection_enabled = lazy;
}
void ControlDiagCell::mark_host_resolve(bool produced_no_addresses) {
  ORVANE_DIAG_LOCKED;
  s.last_resolve_epoch_ms = shared_->wall();
  s.produced_no_addresses = produced_no_addresses;
}
void ControlDiagCell::set_host_dns_resolvers(std::vector<std::string> resolvers) {
  ORVANE_DIAG_LOCKED;
  s.resolvers = std::move(resolvers);
}
void ControlDiagCell::set_tunnel(std::string address, std::uint32_t mtu) {
  ORVANE_DIAG_LOCKED;
  s.tunnel_ip = std::move(address);
  s.tunnel_mtu = mtu;
}
void ControlDiagCell::clear_tunnel() {
  ORVANE_DIAG_LOCKED;
  s.tunnel_ip.reset();
  s.tunnel_mtu.reset();
}
void ControlDiagCell::set_ns_groups(
    std::optional<std::vector<model::platform::NsGroupDiag>> groups) {
  ORVANE_DIAG_LOCKED;
  s.ns_groups = std::move(groups);
}

#undef ORVANE_DIAG_LOCKED

std::optional<std::uint64_t> ControlDiagCell::elapsed_ms(
    const Shared& sh, const std::optional<std::chrono::steady_clock::time_point>& since) {
  if (!since) return std::nullopt;
  const auto d = sh.steady() - *since;
  // An injected clock that reads earlier than the stored instant gives age 0 instead of a wrapped
  // one.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Call with the lock held: it takes no lock itself, and the mutex is not recursive, so locking
// here would block diagnostics and snapshot.
model::platform::ControlPlaneDiag ControlDiagCell::control_part(const State& s) const {
  model::platform::ControlPlaneDiag d;
  d.mgmt_state = s.mgmt_state;
  d.mgmt_last_sync_epoch_ms = s.mgmt_last_sync_epoch_ms;
  d.mgmt_reconnects = s.mgmt_reconnects;
  d.signal_state = s.signal_state;
  d.stream_age_ms = elapsed_ms(*shared_, s.signal_connected_at);
  d.netmap_rev = s.netmap_rev;
  return d;
}

model::platform::Diagnostics ControlDiagCell::diagnostics() const {
  std::lock_guard<std::mutex> guard(shared_->lock);
  const auto& s = shared_->state;
  model::platform::Diagnostics d;
  d.control_plane = control_part(s);
  d.connection.state = s.session_state;
  d.connection.uptime_ms = elapsed_ms(*shared_, s.connected_start);
  d.connection.ip = s.tunnel_ip;
  d.connection.mtu = s.tunnel_mtu;
  // Left unset until a lookup has been marked or a resolver is known, so the view can tell
  // "nothing yet" from a lookup that gave no addresses.
  if (s.last_resolve_epoch_ms || !s.resolvers.empty()) {
    d.host_dns =
        model::platform::HostDnsDiag{s.resolvers, s.last_resolve_epoch_ms, s.produced_no_addresses};
  }
  d.ns_groups = s.ns_groups;
  d.lazy_connection_enabled = s.lazy_connection_enabled;
  d.build.core_version = "0.1.0";
  return d;
}

model::platform::ControlPlaneDiag ControlDiagCell::snapshot() const {
  std::lock_guard<std::mutex> guard(shared_->lock);
  return control_part(shared_->state);
}

std::optional<std::uint64_t> ControlDiagCell::uptime_ms() const {
  std::lock_guard<std::mutex> guard(shared_->lock);
  return elapsed_ms(*shared_, shared_->state.connected_start);
}

}  // namespace orvane::virarov::control
