// The shared place where the session's producers write what the diagnostics view shows; read
// as one consistent record. A producer that fails while holding the lock leaves it usable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/virarov/model/platform/records.h"

namespace orvane::virarov::control {

class ControlDiagCell {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<std::uint64_t()>;  // milliseconds since 1970

  ControlDiagCell();
  ControlDiagCell(SteadyClock steady, WallClock wall);

  void set_session_state(model::platform::SessionState state);
  void set_mgmt_state(model::platform::MgmtState state, std::uint32_t reconnects);
  void mark_mgmt_synced();
  void set_signal_state(model::platform::SignalState state);
  void mark_signal_connected();
  void mark_connected_start();
  void set_netmap_state(std::uint64_t revision, bool lazy_connection_enabled);
  void mark_host_resolve(bool produced_no_addresses);
  void set_host_dns_resolvers(std::vector<std::string> resolvers);
  void set_tunnel(std::string address, std::uint32_t mtu);
  void clear_tunnel();
  void set_ns_groups(std::optional<std::vector<model::platform::NsGroupDiag>> groups);

  model::platform::Diagnostics diagnostics() const;
  model::platform::ControlPlaneDiag snapshot() const;
  std::optional<std::uint64_t> uptime_ms() const;

 private:
  struct State {
    std::optional<std::uint64_t> mgmt_last_sync_epoch_ms;
    std::optional<std::uint64_t> netmap_rev;
    std::optional<std::uint64_t> last_resolve_epoch_ms;
    std::vector<std::string> resolvers;
    std::optional<std::string> tunnel_ip;
    std::optional<std::vector<model::platform::NsGroupDiag>> ns_groups;
    std::optional<std::uint32_t> mgmt_reconnects;
    std::optional<std::uint32_t> tunnel_mtu;
    std::optional<std::chrono::steady_clock::time_point> signal_connected_at;
    std::optional<std::chrono::steady_clock::time_point> connected_start;
    bool produced_no_addresses = false;
    std::optional<bool> lazy_connection_enabled;
    std::optional<model::platform::MgmtState> mgmt_state;
    std::optional<model::platform::SignalState> signal_state;
    std::optional<model::platform::SessionState> session_state;
  };
  struct Shared {
    // A plain mutex: an exception inside a setter unwinds through its guard, and the next
    // operation takes the state over as it was left.
    mutable std::mutex lock;
    State state;
    SteadyClock steady;
    WallClock wall;
  };
  static std::optional<std::uint64_t> elapsed_ms(
      const Shared& s, const std::optional<std::chrono::steady_clock::time_point>& since);
  model::platform::ControlPlaneDiag control_part(const State& s) const;

  std::shared_ptr<Shared> shared_;
};

// Wall-clock milliseconds since 1970; 0 before it.
std::uint64_t system_now_millis();

}  // namespace orvane::virarov::control
