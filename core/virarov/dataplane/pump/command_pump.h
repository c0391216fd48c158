// The data plane's executor of the engine's decisions for one generation: it applies every engine
// command to the shared state, drives the peers' ICE drivers (every 50 ms while checks run, else
// at their next deadline: consent, the port punch, the watchdog), runs the platform's
// tunnel configuration on a blocking worker (only the newest configuration is ever applied),
// holds back default routes, DNS replies and selection receipts until that configuration has
// settled, and reports what its components see back to the engine, in order per peer.
// No handler waits: the task suspends only in its select, and relay adapter calls, which may dial,
// run on worker threads in one serial queue per peer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/virarov/dataplane/outbound/signal_outbound.h"
#include "core/virarov/dataplane/runtime/io_runtime.h"
#include "core/virarov/peer/ice/ice_agent_driver.h"
#include "core/virarov/peer/tunnel/wg_watcher_policy.h"
#include "lib/async/channel.h"
#include "lib/async/clock.h"
#include "lib/async/oneshot.h"
#include "lib/ice/demux.h"

namespace orvane::virarov::dataplane {

using dataplane::SignalOutbound;
using SignalSender = async::Sender<SignalOutbound>;

inline constexpr std::chrono::milliseconds kDriveInterval{50};
// The longest an idle pump sleeps between drives, so that the engine's tick and the published
// statistics still follow within seconds when no deadline or event comes.
inline constexpr std::chrono::seconds kIdleDriveMax{5};
inline constexpr std::chrono::seconds kWatchdogFirstCheck{30};
inline constexpr std::chrono::seconds kEngineTickEvery{1};
inline constexpr std::uint32_t kVdnsTtlSeconds = 300;

// What the pump needs beside the runtime's parts; the defaults are the production ones.
struct CommandPumpOptions {
  std::shared_ptr<const async::Clock> clock;
  // Runs a blocking job on a worker; when empty, a thread of the pump's own, joined when the
  // pump ends.
  std::function<void(std::function<void()>)> blocking;
  // Where ArmTimer's timer tasks run; the pump's own executor when empty.
  std::optional<boost::asio::any_io_executor> executor;
};

using ConfigResult = tl::expected<runtime::TunnelApplyOutcome, model::error::Error>;

// Threads started for blocking jobs, each joined by its owner: a finished one when the next job
// starts, the rest at the end. After stop() no job starts; a job in progress runs to its end.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Stops and joins.
  ~WorkerThreads();

  // Runs `job` on a thread of its own; dropped once stopped.
  void run(std::function<void()> job);
  void stop();
  // Waits for every thread started; never from one of them.
  void join();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

// The worker side of relay commands: one serial queue per peer, results collected under a lock
// for the next drive. Without a runner the jobs run on threads of its own, joined when it ends.
class RelayJobs {
 public:
  using Outcome = peer::relay_mgr::AdapterOutcome;
  using Runner = std::function<void(std::function<void()>)>;

  explicit RelayJobs(Runner runner);
  RelayJobs(const RelayJobs&) = delete;
  RelayJobs& operator=(const RelayJobs&) = delete;
  // Stops; then joins its own threads, so every job queued ends before this returns.
  ~RelayJobs();
  void submit(const std::string& peer, std::function<Outcome()> job);
  // An open for `peer` to `address`: at most one waits per peer, for the latest address, and a
  // repeat of the open in progress is dropped, so however many offers name a relay the queue
  // holds one open (each may dial and wait for seconds).
  void submit_open(const std::string& peer, const std::string& address,
                   std::function<Outcome()> job);
  std::vector<Outcome> drain();
  // Jobs queued or running; for tests and the bench.
  std::size_t in_flight();
  // The pump is going: no job is taken from now on; those queued still run in order (a close
  // behind an open), and their results are dropped.
  void stop();
  // Called on the worker after each result is stored, so the pump wakes to take it.
  void set_on_result(std::function<void()> on_result);

 private:
  struct State {
    std::mutex mutex;
    struct Job {
      std::function<Outcome()> run;
      // The relay address, for an open.
      std::optional<std::string> open;
    };
    std::map<std::string, std::deque<Job>, std::less<>> queues;
    std::set<std::string, std::less<>> running;
    // The address of the open each peer's worker is running.
    std::map<std::string, std::string, std::less<>> opening;
    std::vector<Outcome> results;
    std::size_t in_flight = 0;
    bool stopped = false;
    std::function<void()> on_result;
  };
  void enqueue(const std::string& peer, State::Job job);
  static void work(const std::shared_ptr<State>& state, const std::string& peer);

  std::unique_ptr<WorkerThreads> own_threads_;
  Runner runner_;
  std::shared_ptr<State> state_;
};

class CommandPump {
 public:
  struct PeerRuntime {
    PeerRuntime(peer::ice::IceAgentDriver d, model::event::IceCredentials c)
        : driver(std::move(d)), ice(std::move(c)) {}
    peer::ice::IceAgentDriver driver;
    model::event::IceCredentials ice;
    peer::tunnel::WgWatcherPolicy wg_watch;
    std::optional<async::SteadyTime> wg_next_check;
    // The pre-shared key this pump last installed, for the relay watchdog's seed.
    std::optional<std::optional<runtime::Key32>> applied_psk;
    // The driver's agent and session when the STUN index last saw them.
    const ::ice::Agent* indexed_agent = nullptr;
    std::optional<std::uint64_t> indexed_session;
  };

  CommandPump(runtime::CommandPumpParts parts, CommandPumpOptions options = {});
  CommandPump(const CommandPump&) = delete;
  CommandPump& operator=(const CommandPump&) = delete;
  // Invalidates any configuration in flight and fails every selection receipt still waiting.
  ~CommandPump();

  // The task body; returns when `commands` closes. A fault in one step is logged and that step's
  // event dropped; the task goes on.
  static boost::asio::awaitable<void> run(std::unique_ptr<CommandPump> pump,
                                          runtime::CommandReceiver commands,
                                          runtime::StunReceiver datagrams);

  bool signal_out(SignalOutbound item);

  // The loop's steps, public so tests drive them one at a time.
  void handle_command(model::event::EngineCommand command);
  void handle_stun(std::span<const std::uint8_t> bytes, const net::SocketAddress& source);
  void drive_ice();
  // The configuration result, when the running task has one; true when it was handled.
  bool poll_configuration();
  void after_turn();
  // True while the drive keeps its fixed 50 ms cadence: something waits to be retried (engine
  // reports, the engine tick, held DNS replies). A checking session is driven at its agent's
  // deadlines instead, which already follow the checks' 50 ms pacing.
  bool paced() const;
  // When the next drive is due, given the next tick of the 50 ms cadence: that tick while paced,
  // else the earliest deadline of the drivers and the watchdog, at most kIdleDriveMax after the
  // last drive.
  async::SteadyTime next_drive(async::SteadyTime tick) const;
  // Readable when relay events, relay command results or TURN events wait for a drive.
  async::Receiver<std::monostate>& wake_source() { return wake_.second; }

  void handle_peer_event(const std::string& peer, model::event::PeerDriverEvent event);
  void handle_peer_command(const std::string& peer, model::event::PeerDriverCommand command);
  void reenter_peer_event(const std::string& peer, model::event::PeerDriverEvent event);
  void reenter_reliably(const std::string& peer, model::event::EngineEvent event);
  void flush_pending_events();
  void handle_network_changed();
  peer::socket::LocalGatherPlan gather_plan();

  // Inspection for tests.
  bool settled() const { return !config_running() && !desired_config_; }
  bool config_running() const { return config_rx_.has_value(); }
  bool configure_failed() const { return configure_failed_; }
  const std::map<std::string, PeerRuntime, std::less<>>& peers() const { return peers_; }
  std::map<std::string, PeerRuntime, std::less<>>& peers() { return peers_; }
  const std::map<std::string, std::deque<model::event::EngineEvent>, std::less<>>& pending_events()
      const {
    return pending_events_;
  }
  // A held DNS reply the control plane has committed, by its pending port.
  struct HeldReply {
    std::uint64_t generation = 0;
    // Its addresses that were routed: the reply waits for these to be in the tunnel's routes.
    std::vector<std::array<std::uint8_t, 4>> routed;
    // Its addresses taken out before it reaches the client.
    std::vector<net::IpAddress> withheld;
    // A configuration applied since the commit has the routes the commit made, or the later
    // withdrawal of one: the reply waits no longer.
    bool configured_since = false;
  };
  const std::map<std::uint16_t, HeldReply>& held_replies() const { return held_replies_; }
  RelayJobs& relay_jobs() { return relay_jobs_; }
  runtime::DataPlaneShared& shared() { return shared_; }
  // The configuration task's completion, for the loop's select.
  async::OneshotReceiver<ConfigResult>* config_source() {
    return config_rx_ ? &*config_rx_ : nullptr;
  }

 private:
  void start_pending_configuration();
  void handle_configuration_result(std::optional<ConfigResult> result);
  void enqueue_tunnel_configured(std::uint64_t revision, model::platform::TunnelConfig config);
  void flush_tunnel_configured();
  // Offers the failed configuration's report to the engine until it is taken.
  void flush_configure_failure();
  void publish_peer_routes();
  void supersede_selection();
  void finish_selection();
  void flush_resolver_replies();
  void drain_ice_outputs();
  void drive_peer(PeerRuntime& rt, async::SteadyTime now);
  void deliver_ice_outputs(std::vector<std::pair<std::string, peer::ice::IceDriverOutput>> outputs);
  // The ICE statistics of every driver's connected session, for the platform's peer rows.
  void publish_ice_stats();
  // The STUN index: which driver's live agent owns a message, found by its transaction id or
  // username fragment instead of offering the message to every driver.
  void rebuild_stun_index();
  bool index_current(PeerRuntime& rt) const;
  // A command may start, end or touch a driver's session without draining it.
  void touch_drivers() {
    stun_index_stale_ = true;
    outputs_pending_ = true;
  }
  void apply_relay_command(const std::string& peer, const model::event::PeerDriverCommand& command);
  void set_wg_endpoint(const std::string& peer,
                       const model::event::driver_command::SetWgEndpoint& cmd);
  void watchdog(async::SteadyTime now);
  void open_peer(model::event::engine_command::PeerOpened opened);
  void spawn_timer(model::event::engine_command::ArmTimer timer);

  runtime::CommandPumpParts parts_;
  runtime::DataPlaneShared& shared_;
  engine::EngineHandle& engine_;
  std::optional<SignalSender> signal_tx_;
  std::shared_ptr<const async::Clock> clock_;
  // The pump's own blocking threads, when no runner was given.
  std::shared_ptr<WorkerThreads> threads_;
  std::function<void(std::function<void()>)> blocking_;
  std::optional<boost::asio::any_io_executor> executor_;

  std::optional<model::platform::TunnelConfig> desired_config_;
  std::uint64_t desired_reservation_ = 0;
  std::uint64_t desired_revision_ = 0;
  std::uint64_t configured_revision_ = 0;
  std::optional<model::platform::TunnelConfig> configured_report_;
  std::optional<model::event::engine_event::TunnelConfigureFailed> failure_report_;
  async::SteadyTime last_engine_tick_;
  async::SteadyTime last_drive_;
  bool engine_tick_owed_ = false;
  std::optional<std::pair<std::uint64_t, model::selection_store::SelectionReceipt>>
      pending_selection_;
  std::map<std::string, PeerRuntime, std::less<>> peers_;
  std::map<std::string, std::vector<std::string>> peer_routes_;
  // What this pump last installed with set_peer_routes (the route overlay).
  runtime::RouteMap published_routes_;
  std::map<std::uint16_t, HeldReply> held_replies_;
  std::map<std::string, std::deque<model::event::EngineEvent>, std::less<>> pending_events_;
  std::optional<async::OneshotReceiver<ConfigResult>> config_rx_;
  std::uint64_t config_task_revision_ = 0;
  bool configure_failed_ = false;
  // Kept whole, so the receiver never sees the channel closed while the pump lives.
  std::pair<async::Sender<std::monostate>, async::Receiver<std::monostate>> wake_;
  RelayJobs relay_jobs_;
  ::ice::Demux stun_index_;
  std::unordered_map<const ::ice::Agent*, std::pair<const std::string, PeerRuntime>*> agent_owner_;
  bool stun_index_stale_ = true;
  // Some driver may hold outputs not yet drained (a command touched it without a drain).
  bool outputs_pending_ = true;
};

// The starter the generation's runtime calls in place of the draining pump.
runtime::CommandPumpStarter command_pump_starter(CommandPumpOptions options = {});

}  // namespace orvane::virarov::dataplane
