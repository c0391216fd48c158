// The only path by which one session generation's state, peer, network and local-address reports
// reach the host. Each report first updates the embedding layer's cache (synchronously, so status
// queries answer at once), then becomes a job in this dispatcher's lane of the callback
// scheduler. Advancing the snapshot generation cancels reports still queued; the lease ends when
// the last handle is gone and the last running callback has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/virarov/engine/scheduler/callback_scheduler.h"
#include "core/virarov/model/platform/platform.h"
#include "lib/async/clock.h"
#include "lib/async/task.h"

namespace orvane::virarov::engine {

class DispatcherLease;
class PlatformDispatcher;

namespace testing {
// Sets the next lease id, so a test can reach the exhaustion check.
void set_next_lease_id(std::uint64_t value);
// Sets the dispatcher's snapshot generation, for the same reason.
void set_snapshot_generation(PlatformDispatcher& dispatcher, std::uint64_t value);
}  // namespace testing

struct DispatcherOptions {
  CallbackScheduler* scheduler = nullptr;     // the process-wide one when null
  std::shared_ptr<const async::Clock> clock;  // the system clock when null
};

class PlatformDispatcher {
 public:
  // Must run inside an asynchronous runtime: the lease task is started on `executor`; its end
  // tells the runner that no callback of this generation is queued or running.
  static std::pair<PlatformDispatcher, async::Task<void>> spawn_with_cache(
      const boost::asio::any_io_executor& executor,
      std::shared_ptr<model::platform::Platform> platform,
      model::platform::PlatformCacheHooks hooks, DispatcherOptions options = {});
  static std::pair<PlatformDispatcher, async::Task<void>> spawn(
      const boost::asio::any_io_executor& executor,
      std::shared_ptr<model::platform::Platform> platform, DispatcherOptions options = {});

  PlatformDispatcher(const PlatformDispatcher& other);
  PlatformDispatcher(PlatformDispatcher&& other) noexcept = default;
  PlatformDispatcher& operator=(PlatformDispatcher other) noexcept;
  ~PlatformDispatcher();

  // Each reports success in every case: a refused job is dropped and logged.
  void notify_state(model::platform::SessionState state);
  void notify_peers(const std::vector<model::platform::PeerInfo>& peers);
  // The same, handing the snapshot itself to the job instead of a copy.
  void notify_peers(std::vector<model::platform::PeerInfo>&& peers);
  void notify_networks(const std::vector<model::platform::NetworkInfo>& networks);
  void notify_local_address(const std::string& fqdn, const std::string& address);
  void dispatch(PlatformCallback callback);
  void dispatch_at_generation(PlatformCallback callback, std::uint64_t generation);
  // Connecting/Connected -> Disconnecting, Idle; Disconnecting -> Idle; otherwise nothing.
  void notify_stopped();

  void advance_snapshot_generation();
  boost::asio::awaitable<TerminalDelivery> dispatch_terminal_state(
      model::platform::SessionState state, async::SteadyTime deadline);
  boost::asio::awaitable<TerminalDelivery> dispatch_terminal(model::platform::SessionState state,
                                                             async::SteadyTime deadline);
  boost::asio::awaitable<std::vector<TerminalDelivery>> dispatch_terminal_stopped(
      async::SteadyTime deadline);

  std::uint64_t lease_id() const;
  std::uint64_t snapshot_generation() const;
  model::platform::SessionState last_state() const;
  const async::Clock& clock() const;

 private:
  PlatformDispatcher(std::shared_ptr<DispatcherLease> lease,
                     model::platform::PlatformCacheHooks hooks);
  void dispatch_job(CallbackJob job);
  void notify_state_locked(model::platform::SessionState& last,
                           model::platform::SessionState state);

  friend void testing::set_snapshot_generation(PlatformDispatcher&, std::uint64_t);
  std::shared_ptr<DispatcherLease> lease_;
  model::platform::PlatformCacheHooks hooks_;
};

// "PlatformDispatcher"
std::string log_form(const PlatformDispatcher& value);

}  // namespace orvane::virarov::engine
