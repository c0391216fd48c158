// The shared control handle of a connectivity session: stop and network-change counters that a
// run watches, the host's DNS servers, the running generation's engine, the run claim, the
// diagnostics slot and the tenant block. Every copy shares the same state; any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/virarov/control/control_diag_cell.h"
#include "core/virarov/engine/handle/engine_handle.h"
#include "core/virarov/model/events/error.h"
#include "core/virarov/model/events/session_exit.h"
#include "core/virarov/model/platform/records.h"
#include "lib/async/clock.h"
#include "lib/async/watch.h"

namespace orvane::virarov::session {

using IpAddr = model::platform::IpAddr;
using CounterReceiver = async::WatchReceiver<std::uint64_t>;
using TenantBlockState = model::platform::TenantBlockState;
using ControlResult = tl::expected<void, model::error::Error>;

class SessionRunGuard;

class SessionControl {
 public:
  SessionControl();

  // Only while a run is claimed: one more stop request; wakes every waiter.
  void stop() const;
  CounterReceiver subscribe_stop() const;
  CounterReceiver subscribe_network_changes() const;
  std::uint64_t network_generation() const;
  bool running() const;

  void install_control_diag(control::ControlDiagCell cell) const;
  void clear_control_diag() const;
  std::optional<model::platform::Diagnostics> diagnostics() const;
  std::optional<TenantBlockState> tenant_block() const;
  void set_tenant_block(TenantBlockState block) const;
  void clear_tenant_block() const;

  // Fills or empties the engine slot; a new engine receives the stored host DNS list.
  boost::asio::awaitable<void> publish_engine(std::optional<engine::EngineHandle> handle) const;
  boost::asio::awaitable<
      tl::expected<model::selection_store::SelectionReceipt, model::error::Error>>
  apply_selection(model::event::RouteSelectionOp op) const;
  boost::asio::awaitable<ControlResult> on_network_changed() const;
  boost::asio::awaitable<ControlResult> on_updated_host_dns(std::vector<IpAddr> servers) const;
  boost::asio::awaitable<std::vector<IpAddr>> host_dns() const;
  // Whether an engine is published, without waiting (for tests and diagnostics).
  bool has_engine() const;

 private:
  friend class SessionRunGuard;
  struct State;
  std::shared_ptr<State> state_;
};

// The claim of one run: at most one per session at a time.
class SessionRunGuard {
 public:
  static tl::expected<SessionRunGuard, model::error::Error> acquire(SessionControl control);
  SessionRunGuard(SessionRunGuard&& other) noexcept;
  SessionRunGuard& operator=(SessionRunGuard&&) = delete;
  ~SessionRunGuard();

  std::uint64_t stop_baseline() const { return stop_baseline_; }
  const SessionControl& control() const { return control_; }

 private:
  SessionRunGuard(SessionControl control, std::uint64_t baseline)
      : control_(std::move(control)), stop_baseline_(baseline), armed_(true) {}
  SessionControl control_;
  std::uint64_t stop_baseline_;
  bool armed_;
};

// Whether the watched counter differs from `baseline` (values, not versions, so a change made
// before the subscription still counts).
bool network_changed(const CounterReceiver& receiver, std::uint64_t baseline);

// Success as soon as the counter differs from the baseline; Cancelled when the stop signal's
// sender is gone.
boost::asio::awaitable<ControlResult> wait_for_stop(CounterReceiver receiver,
                                                    std::uint64_t baseline);
// The same for the network counter; its gone sender gives the start-up reset error.
boost::asio::awaitable<ControlResult> wait_for_network_change(CounterReceiver receiver,
                                                              std::uint64_t baseline);
// The loop's wait during a retry delay: a stop or a gone sender.
boost::asio::awaitable<void> wait_for_shutdown(CounterReceiver receiver, std::uint64_t baseline);

ControlResult ensure_startup_current(const CounterReceiver& stop, std::uint64_t stop_baseline,
                                     const CounterReceiver& network,
                                     std::uint64_t network_baseline);

// Logs the exit and records a tenant block with its next attempt time.
void on_generation_exit(const SessionControl& control, const model::event::SessionExit& exit,
                        std::chrono::nanoseconds delay, const async::Clock& clock);

}  // namespace orvane::virarov::session
