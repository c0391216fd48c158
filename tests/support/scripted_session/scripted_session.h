// A connectivity session that follows a script instead of connecting: each run ends on stop
// (after the test releases its clean-up when asked to hold it), with an engine error, or by
// throwing; selections answer with scripted receipts. The core client drives it as it drives
// the real session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/client/facade/session_port.h"

namespace orvane::testing {

struct RunScript {
  enum class End { OnStop, EngineError, Throw };
  End end = End::OnStop;
  // For EngineError.
  std::optional<facade::EngineError> error;
  // For OnStop: after the stop, wait until release_cleanup().
  bool hold_cleanup = false;
};

class ScriptedSession final : public facade::Session,
                              public std::enable_shared_from_this<ScriptedSession> {
 public:
  explicit ScriptedSession(facade::SessionInputs inputs);

  facade::EngineResult<std::unique_ptr<facade::OwnedRun>> run_owned() override;
  void set_local_lazy_enabled_for_next_run(bool enabled) override { lazy_ = enabled; }
  facade::EngineResult<void> set_exit_node_routing_enabled_for_next_run(bool enabled) override;
  std::shared_ptr<facade::SessionControl> control() override;

  // Script.
  void push_run(RunScript script);
  void push_receipt(
      facade::EngineResult<virarov::model::selection_store::SelectionReceipt> receipt);
  void release_cleanup();
  // While held, selections wait (without blocking a runtime thread) until released.
  void hold_selections(bool hold);
  void set_diagnostics(std::optional<virarov::model::platform::Diagnostics> diagnostics);
  void set_tenant_block(std::optional<virarov::model::platform::TenantBlockState> block);

  // Observations.
  const facade::SessionInputs& inputs() const { return inputs_; }
  bool claimed();
  std::uint64_t runs_started() const { return runs_started_.load(); }
  std::uint64_t stops() const { return stops_.load(); }
  std::uint64_t network_generation() const { return network_generation_.load(); }
  bool lazy() const { return lazy_.load(); }
  bool exit_node_routing();
  std::vector<stun::IpAddress> host_dns();
  std::vector<virarov::model::event::RouteSelectionOp> selections();
  // Waits (polling, up to `limit`) until `runs_started()` reaches `count`.
  bool wait_runs_started(std::uint64_t count, std::chrono::milliseconds limit);

 private:
  class Control;
  class Run;
  friend class Control;
  friend class Run;

  facade::SessionInputs inputs_;
  std::shared_ptr<Control> control_;
  std::mutex lock_;
  bool claimed_ = false;
  bool stop_requested_ = false;
  bool cleanup_released_ = false;
  bool exit_node_routing_ = false;
  bool hold_selections_ = false;
  std::deque<RunScript> scripts_;
  std::deque<facade::EngineResult<virarov::model::selection_store::SelectionReceipt>> receipts_;
  std::vector<virarov::model::event::RouteSelectionOp> selections_;
  std::vector<stun::IpAddress> host_dns_;
  std::optional<virarov::model::platform::Diagnostics> diagnostics_;
  std::optional<virarov::model::platform::TenantBlockState> tenant_block_;
  std::atomic<std::uint64_t> runs_started_{0};
  std::atomic<std::uint64_t> stops_{0};
  std::atomic<std::uint64_t> network_generation_{0};
  std::atomic<bool> lazy_{false};
};

// Makes every session the core client builds from now on a scripted one, kept in `sessions()`.
void install_scripted_sessions();
std::vector<std::shared_ptr<ScriptedSession>> scripted_sessions();
std::shared_ptr<ScriptedSession> last_scripted_session();

}  // namespace orvane::testing
