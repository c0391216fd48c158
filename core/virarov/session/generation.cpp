/*
 * Runs one connected session as a chain of coroutines. Start-up stages store what they obtain in
 * members that later stages read, so their order is fixed: host DNS before the lookups, login
 * before the rendezvous address, the shared UDP socket before the candidates, the engine before
 * its tasks. Waits are raced against stop and network-change counters compared with fixed
 * baselines. Blocking gathering runs on worker threads that are joined before the session goes on.
 * Once the tasks run, flags record which of them a race has already seen end, so that clean-up
 * does not wait for those again.
 */
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/relay_client/manager.h"
#include "core/runtime/core_runtime.h"
#include "core/signal_client/stream.h"
#include "core/virarov/control/control_plane.h"
#include "core/virarov/engine/actor/engine_actor.h"
#include "core/virarov/session/endpoints.h"
#include "core/virarov/session/host_neighbourhood.h"
#include "core/virarov/session/pumps.h"
#include "core/virarov/session/real_data_plane.h"
#include "core/virarov/session/session.h"
#include "core/virarov/session/startup_resolution.h"
#include "lib/async/task.h"
#include "lib/async/time.h"

namespace orvane::virarov::session {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace nm = mgmt_client::network_map;
namespace ss = signal_client::stream;
using model::error::Error;
template <typename T>
using Expected = tl::expected<T, Error>;

// Covers the control lookups, the management connection, the login and the rendezvous connection,
// up to the wait for its stream. Direct gathering and relay set-up are limited by their own worker
// budgets, but the time they take still runs against this deadline.
constexpr std::chrono::seconds kStartupBudget{30};
constexpr std::chrono::seconds kWorkerBudget{5};
constexpr std::size_t kChannelCapacity = 256;
// The hint channel never makes the actor wait.
constexpr std::size_t kUnbounded = std::size_t{1} << 40;

// The baselines stay fixed for the generation's life. Each race compares with the same starting
// point, so a change that falls between two stages is still noticed by the next one.
struct Watches {
  CounterReceiver stop;
  std::uint64_t stop_baseline;
  CounterReceiver network;
  std::uint64_t network_baseline;
};

// A stage raced against a stop and a host network change.
template <typename T>
asio::awaitable<Expected<T>> await_or_startup_change(asio::awaitable<Expected<T>> stage,
                                                     Watches w) {
  auto stop = wait_for_stop(w.stop, w.stop_baseline);
  auto network = wait_for_network_change(w.network, w.network_baseline);
  // Asio's `||` ends with the first operand that returns without throwing and cancels the others.
  // An error held in Expected is a normal return, so a failed stage also ends the race, at index
  // 0.
  auto race = std::move(stage) || std::move(stop) || std::move(network);
  auto won = co_await std::move(race);
  switch (won.index()) {
    case 0:
      co_return std::move(std::get<0>(won));
    case 1:
      co_return Expected<T>(tl::unexpect, model::error::Cancelled{});
    default:
      co_return Expected<T>(tl::unexpect, startup_reset_error());
  }
}

// The same, bounded by the start-up deadline; a passed deadline never polls the stage.
template <typename T>
asio::awaitable<Expected<T>> await_control_stage(const async::Clock& clock,
                                                 async::SteadyTime deadline,
                                                 asio::awaitable<Expected<T>> stage, Watches w) {
  const auto now = clock.now();
  if (now >= deadline) co_return Expected<T>(tl::unexpect, control_startup_deadline_error());
  auto raced = await_or_startup_change<T>(std::move(stage), std::move(w));
  // The timeout wraps the whole race and gets only what is left of the deadline: 12 s after
  // arming, 18 s remain. An empty result means the time ran out, while the stage's own error sits
  // inside a present one.
  auto bounding = async::with_timeout(clock, deadline - now, std::move(raced));
  auto bounded = co_await std::move(bounding);
  if (!bounded) co_return Expected<T>(tl::unexpect, control_startup_deadline_error());
  co_return std::move(*bounded);
}

std::vector<grpc_transport::Endpoint> tcp_endpoints(const std::vector<SocketAddr>& addresses) {
  std::vector<grpc_transport::Endpoint> out;
  for (const auto& a : addresses) {
    const auto ip = a.ip.is_v4() ? asio::ip::address(asio::ip::address_v4(a.ip.v4_octets()))
                                 : asio::ip::address(asio::ip::address_v6(a.ip.v6_octets()));
    out.emplace_back(ip, a.port);
  }
  return out;
}

// Builds a new key object on each call, because each client takes its key by value and keeps it.
encryption::PrivateKey device_key(const secret::Array<32>& bytes) {
  return encryption::PrivateKey::from_bytes(bytes.span());
}

// Waits for a start-up worker's result against the start-up race, then joins its thread on
// the blocking pool.
template <typename T>
asio::awaitable<Expected<T>> await_startup_worker(StartupWorker<T>& worker, Watches w) {
  // This only waits for the result to be ready; the value itself is taken after the thread is
  // joined.
  auto receive = worker.result().wait_ready();
  auto stop = wait_for_stop(w.stop, w.stop_baseline);
  auto network = wait_for_network_change(w.network, w.network_baseline);
  auto race = std::move(receive) || std::move(stop) || std::move(network);
  auto won = co_await std::move(race);
  // The worker lost to a stop or a network change, so it is told to give up before the join below
  // waits for it.
  if (won.index() != 0) worker.cancel();
  // Joined on every outcome of the race. The direct worker uses a socket descriptor that
  // data_plane_ owns, so the thread must have finished before an early end releases that member.
  auto joining = join_startup_thread(worker.take_thread());
  const bool panicked = co_await std::move(joining);
  auto value = worker.result().try_receive();
  // The race's outcome is looked at before the worker's: after a stop or a network change, a
  // result that arrived in the meantime is dropped, and a panic is not reported.
  if (won.index() == 1) co_return Expected<T>(tl::unexpect, model::error::Cancelled{});
  if (won.index() == 2) co_return Expected<T>(tl::unexpect, startup_reset_error());
  if (panicked)
    co_return Expected<T>(tl::unexpect, model::error::Transient{"startup worker panicked"});
  if (!value) {
    co_return Expected<T>(tl::unexpect,
                          model::error::Transient{"startup worker returned no result"});
  }
  co_return std::move(*value);
}

// The relay counts only if its manager is ready, has an instance address and has a home URL to
// dial. The tests run in this order so that each pointer is checked before it is used.
bool relay_usable(const std::shared_ptr<peer::relay_mgr::RelayManagerAdapter>& adapter) {
  if (!adapter) return false;
  auto* manager = adapter->manager();
  if (!manager || !manager->ready()) return false;
  auto address = adapter->instance_address();
  return address && !manager->home_dial_url().empty();
}

// The host's neighbourhood read again, to the engine's control plane; false once the engine is
// gone.
asio::awaitable<bool> send_host_neighbourhood(engine::EngineHandle handle, control::HostClaims host) {
  model::event::platform_inbound::HostNeighbourhood changed;
  // Only networks and gateways go into the event. The service addresses were given to the control
  // plane once, in build_engine.
  for (const auto& n : host.networks) changed.networks.push_back({n.address, n.length});
  changed.gateways = std::move(host.gateways);
  model::event::EngineEvent event =
      model::event::engine_event::Platform{model::event::PlatformInbound{std::move(changed)}};
  auto sending = handle.send(std::move(event));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

// The engine actor's task: a throw out of the actor is logged once without its payload.
asio::awaitable<Result> actor_task(std::shared_ptr<engine::EngineActor> actor) {
  try {
    auto result = co_await actor->run();
    // Drops this task's reference before the result is handed over, so whoever joins the task does
    // not find the actor kept alive by this frame.
    actor.reset();
    co_return result;
  } catch (const boost::system::system_error& e) {
    // Asio reports a cancelled operation with this code. It is thrown on so that an aborted task
    // ends as aborted and is not logged as a panic.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  actor.reset();
  spdlog::error("engine actor task panicked (payload withheld)");
  co_return Result(tl::unexpect,
                   model::error::ResetConnection{"engine actor task panicked (payload withheld)"});
}

asio::awaitable<Result> wait_signal_connected(const async::Clock& clock, async::SteadyTime deadline,
                                              async::WatchReceiver<ss::StreamStatus> status) {
  // The receiver is a parameter and not a capture: a coroutine's parameters live in its own frame,
  // while captures would live in the lambda object.
  auto loop = [](async::WatchReceiver<ss::StreamStatus> status) -> asio::awaitable<Result> {
    for (;;) {
      // The current status is read before waiting, so a stream that connected before this point is
      // seen without another change.
      if (status.get() == ss::StreamStatus::Connected) co_return Result{};
      const bool changed = co_await status.changed();
      if (!changed) {
        co_return Result(tl::unexpect, model::error::ResetConnection{
                                           "signal status channel closed before connection"});
      }
    }
  };
  const auto now = clock.now();
  if (now >= deadline) co_return Result(tl::unexpect, control_startup_deadline_error());
  auto waiting = loop(std::move(status));
  auto bounding = async::with_timeout(clock, deadline - now, std::move(waiting));
  auto bounded = co_await std::move(bounding);
  if (!bounded) co_return Result(tl::unexpect, control_startup_deadline_error());
  // Unwraps the timeout; what is left is either success or the error for a closed status channel.
  co_return *bounded;
}

Error hint_error(std::optional<model::event::SessionExit> hint) {
  if (!hint) return model::error::ResetConnection{"session hint channel closed"};
  // run() returns a Result, so the exit is turned back into the matching error with its text. A
  // tenant block also keeps its retry time and after_login, which retry_delay reads to choose the
  // wait.
  return hint->visit(model::Overloaded{
      [](const model::event::exit_kind::Retry& e) -> Error {
        return model::error::Transient{e.text};
      },
      [](const model::event::exit_kind::Reset& e) -> Error {
        return model::error::ResetConnection{e.text};
      },
      [](const model::event::exit_kind::StorageInvalid&) -> Error {
        return model::error::SelectionStorageInvalid{};
      },
      [](const model::event::exit_kind::NeedsLogin& e) -> Error {
        return model::error::PermissionDenied{e.text};
      },
      [](const model::event::exit_kind::RegistrationRequired& e) -> Error {
        return model::error::RegistrationRequired{e.text};
      },
      [](const model::event::exit_kind::TenantBlocked& e) -> Error {
        return model::error::TenantBlocked{e.reason, e.retry_after, e.after_login};
      },
  });
}

using SignalOutcome = tl::expected<tl::expected<void, ss::ClientError>, async::JoinError>;

// While the session runs, each end of the stream is a reset, including a clean one.
// signal_cleanup_result is the counterpart for a stream that was asked to stop.
Error signal_task_error(const SignalOutcome& outcome) {
  if (!outcome) return model::error::ResetConnection{join_error_reason("signal", outcome.error())};
  if (*outcome) return model::error::ResetConnection{"signal stream stopped"};
  return model::error::ResetConnection{outcome->error().redacted()};
}

// The command pump carries every engine command (ICE, relays, TURN, routes, DNS): without it
// nothing new connects, so its end ends the generation and the next one starts afresh.
Error pump_task_error(const async::JoinError& error) {
  return model::error::ResetConnection{join_error_reason("command pump", error)};
}

// A clean end is success here, since the shutdown watch has already told the stream to finish.
Result signal_cleanup_result(const SignalOutcome& outcome) {
  if (!outcome) return tl::unexpected(signal_task_error(outcome));
  if (*outcome) return {};
  return tl::unexpected(model::error::ResetConnection{outcome->error().redacted()});
}

std::shared_ptr<peer::relay_mgr::RelayManagerPort> serve_relay(relay_client::ManagerConfig config,
                                                               relay_client::ResolvedMap resolved,
                                                               const CancelFlag& cancel) {
  auto manager =
      std::make_shared<relay_client::RelayManager>(std::move(config), std::move(resolved), true);
  // Null reports that serving did not start. set_up_home_relay uses this function unless the
  // environment supplies its own.
  if (!manager->serve_with_cancel(cancel)) return nullptr;
  return peer::relay_mgr::port_for(std::move(manager));
}

asio::awaitable<Expected<mgmt_client::login::Client>> connect_management_client(
    std::string url, std::vector<grpc_transport::Endpoint> addresses,
    grpc_transport::SharedProtector protector, encryption::PrivateKey key,
    grpc_transport::ChannelSettings settings) {
  // The parameters are taken by value because an Asio awaitable starts its body only when awaited.
  // By then temporaries of the calling expression, such as the list from tcp_endpoints(), are
  // gone.
  auto connecting = mgmt_client::login::Client::connect_resolved(
      std::move(url), std::move(addresses), std::move(protector), std::move(key),
      std::move(settings));
  auto connected = co_await std::move(connecting);
  if (!connected)
    co_return Expected<mgmt_client::login::Client>(
        tl::unexpect, model::error::Transient{connected.error().redacted()});
  co_return std::move(*connected);
}

// A login that goes through lifts any tenant block.
asio::awaitable<Expected<mgmt_client::login::LoginOutcome>> log_in_or_register(
    const mgmt_client::login::Client& client, const mgmt_client::login::LoginParameters& parameters,
    SessionControl control) {
  // The client and the parameters are references into the generation's members, which outlive this
  // stage. Cancelling the race therefore leaves nothing dangling.
  auto outcome = co_await client.login_or_register(parameters);
  if (!outcome) {
    co_return Expected<mgmt_client::login::LoginOutcome>(tl::unexpect,
                                                         classify_login_error(outcome.error()));
  }
  control.clear_tenant_block();
  co_return std::move(*outcome);
}

asio::awaitable<Expected<std::shared_ptr<ss::Client>>> connect_signal_client(
    std::string url, std::vector<grpc_transport::Endpoint> addresses,
    grpc_transport::SharedProtector protector, encryption::PrivateKey key,
    ss::ClientSettings settings, grpc_transport::ChannelSettings channel) {
  auto connecting =
      ss::Client::connect_resolved(std::move(url), std::move(addresses), std::move(protector),
                                   std::move(key), std::move(settings), std::move(channel));
  auto client = co_await std::move(connecting);
  if (!client) {
    co_return Expected<std::shared_ptr<ss::Client>>(
        tl::unexpect, model::error::Transient{client.error().redacted()});
  }
  co_return std::move(*client);
}

using DirectServers = std::pair<std::vector<SocketAddr>, std::vector<model::TurnServerConfig>>;

// The STUN endpoints, then the TURN servers, of the network configuration.
asio::awaitable<Expected<DirectServers>> resolve_direct_servers(
    nm::OrvaneConfig& config, std::vector<IpAddr> dns, ProtectHook hook, SocketAddr local,
    async::SteadyTime budget, std::shared_ptr<async::Clock> clock) {
  // The two lookups run one after the other against the same end time, so a slow STUN lookup
  // leaves less for TURN. Neither result is checked for emptiness here; require_a_transport judges
  // later whether enough was found.
  auto stun_lookup = resolve_stun_endpoints(config.stun_hosts, dns, hook, local, budget, clock);
  auto stun = co_await std::move(stun_lookup);
  auto turn_lookup = resolve_turn_servers(config.turn_servers, dns, hook, budget, clock);
  auto turn = co_await std::move(turn_lookup);
  co_return std::make_pair(std::move(stun), std::move(turn));
}

asio::awaitable<Expected<RelayResolution>> resolve_relays(async::SteadyTime budget,
                                                          std::vector<IpAddr> dns, ProtectHook hook,
                                                          std::optional<nm::RelayConfig> relay,
                                                          std::shared_ptr<async::Clock> clock) {
  auto lookup = resolve_management_relays(budget, std::move(dns), std::move(hook), std::move(relay),
                                          std::move(clock));
  co_return co_await std::move(lookup);
}

// Stop, then shut down the actor and wait for its task; the task's own end outranks the
// replies to the two events.
asio::awaitable<Result> stop_engine_actor(engine::EngineHandle handle, async::Task<Result>& join) {
  model::event::EngineEvent stop = model::event::engine_event::Stop{};
  auto stopping = handle.send(std::move(stop));
  // The reply is kept rather than checked at once: a failed Stop must not skip the Shutdown event
  // or the join. It is returned only if the task itself ended well.
  auto stopped = co_await std::move(stopping);
  model::event::EngineEvent shutdown = model::event::engine_event::Shutdown{};
  auto shutting = handle.send(std::move(shutdown));
  auto shut = co_await std::move(shutting);
  handle.fail_pending_selections();
  auto joined = co_await join.join();
  auto ended = actor_cleanup_result(joined);
  if (!ended) co_return ended;
  if (!stopped) co_return stopped;
  co_return shut;
}

// The engine actor and the channels around it, from its creation until the tasks take them.
struct EngineParts {
  // This copy and hint_tx are dropped at the end of spawn_io_runtime. The actor has been given its
  // own senders by then, and a copy left here would keep the channels open after the actor is
  // gone.
  async::Sender<model::event::EngineCommand> command_tx;
  // Moves into the I/O runtime, which from then on is the reader of the engine's commands.
  async::Receiver<model::event::EngineCommand> command_rx;
  std::shared_ptr<engine::PlatformDispatcher> dispatcher;
  engine::EngineHandle handle;
  // Reset in spawn_tasks once the task holds its own reference.
  std::shared_ptr<engine::EngineActor> actor;
  async::Sender<model::event::SessionExit> hint_tx;
  async::Receiver<model::event::SessionExit> hint_rx;
};

// One connected generation, in the order it runs.
//
// Start-up: the generation checks that its start is still current and tells the host it is
// connecting; loads the stored route selection; resolves the management service through the
// host's DNS, connects and logs in, which yields the network configuration; connects to the
// rendezvous service it names; prepares the shared UDP socket; gathers the direct paths and sets
// up the home relay, of which at least one transport must be usable; builds the engine actor with
// its control plane, hands the data plane its I/O runtime, and spawns the actor, rendezvous and
// pump tasks. Each start-up stage races a stop and a host network change; any failure there ends
// the generation at once, and what was built is released in reverse.
//
// Running: it waits for the rendezvous stream, starts the engine and publishes it, starts the
// management pump last, then waits for the first stop, exit hint or ended task.
//
// Clean-up, whatever ended the run and in this order: withdraw the engine, stop the actor, shut
// the I/O runtime, then end the management, rendezvous and pump tasks; each bounded wait that
// passes its limit is reported with the session's result.
class ConnectedGeneration {
 public:
  // env_ and control_ refer into ctx_, so ctx_ has to be the first member and the object must stay
  // where it was built. The stop baseline comes from the context, so a stop requested before
  // construction still counts; the network baseline is read here.
  explicit ConnectedGeneration(GenerationContext ctx)
      : ctx_(std::move(ctx)),
        env_(*ctx_.env),
        clock_(env_.clock),
        control_(ctx_.control),
        w_{control_.subscribe_stop(), ctx_.stop_baseline, control_.subscribe_network_changes(),
           control_.network_generation()} {}

  asio::awaitable<Result> run() {
    auto starting = start_up();
    auto started = co_await std::move(starting);
    // Tasks are spawned in the last step of start_up(), after which it cannot return an error. A
    // failure can therefore skip clean_up() and leave the release to the members' destructors.
    if (!started) co_return started;
    Result session_result;
    try {
      auto running = run_until_end();
      session_result = co_await std::move(running);
    } catch (const Error& gone) {
      // Fast teardown: a signal's sender is gone; every part is released by dropping it.
      { auto drop = std::move(mgmt_join_); }
      // clean_up() is skipped on this path, so no orderly stop is attempted and guard_ is still
      // armed when the members are destroyed.
      co_return Result(tl::unexpect, gone);
    }
    auto cleaning = clean_up();
    auto cleanup = co_await std::move(cleaning);
    // A clean-up error reaches the caller only if the session itself ended well.
    co_return merge_session_result(std::move(session_result), std::move(cleanup));
  }

 private:
  // ---- start-up: an error ends the generation at once ----

  asio::awaitable<Result> start_up() {
    if (auto current = still_current(); !current) co_return current;
    announce_connecting();
    auto loading = load_selection();
    if (auto loaded = co_await std::move(loading); !loaded) co_return loaded;
    // The clock starts after the stored selection is loaded, so waiting for that file's lock does
    // not use up the 30 seconds. Reading the host's DNS already counts.
    arm_startup();
    auto reading = read_host_dns();
    co_await std::move(reading);
    auto connecting = connect_management();
    if (auto connected = co_await std::move(connecting); !connected) co_return connected;
    auto logging_in = log_in();
    if (auto logged_in = co_await std::move(logging_in); !logged_in) co_return logged_in;
    auto reaching = connect_rendezvous();
    if (auto reached = co_await std::move(reaching); !reached) co_return reached;
    // Comes before the gathering, which needs the socket's descriptor and its local address.
    if (auto prepared = prepare_shared_udp(); !prepared) co_return prepared;
    if (auto current = still_current(); !current) co_return current;
    auto gathering = gather_direct_paths();
    if (auto gathered = co_await std::move(gathering); !gathered) co_return gathered;
    auto relaying = set_up_home_relay();
    if (auto relayed = co_await std::move(relaying); !relayed) co_return relayed;
    if (auto usable = require_a_transport(); !usable) co_return usable;
    if (auto current = still_current(); !current) co_return current;
    // Needed from here on: build_engine opens the host-change watcher on it, and the I/O runtime
    // and the tasks are spawned on it.
    executor_ = co_await asio::this_coro::executor;
    build_engine();
    if (auto io = spawn_io_runtime(); !io) co_return io;
    spawn_tasks();
    co_return Result{};
  }

  // A check without waiting, for the gaps where no race is running: before the first step, after
  // the synchronous UDP preparation, and before the engine is built.
  Result still_current() const {
    return ensure_startup_current(w_.stop, w_.stop_baseline, w_.network, w_.network_baseline);
  }

  void announce_connecting() {
    ctx_.dispatcher.notify_state(model::platform::SessionState::Connecting);
    ctx_.diag.set_session_state(model::platform::SessionState::Connecting);
  }

  asio::awaitable<Result> load_selection() {
    // The load reads a file and may wait on its lock: never on a core worker.
    auto loading = runtime::spawn_blocking(
        [store = config().selection_store] { return load_route_selection(*store); });
    auto selection = co_await std::move(loading);
    if (!selection) co_return Result(tl::unexpect, selection.error());
    selection_ = std::move(*selection);
    co_return Result{};
  }

  // The protection of the control sockets and the start-up deadline.
  void arm_startup() {
    protector_ = std::make_shared<PlatformSocketProtector>(ctx_.platform);
    hook_ = platform_protect_hook(ctx_.platform);
    startup_deadline_ = clock_->now() + kStartupBudget;
  }

  asio::awaitable<void> read_host_dns() {
    // These resolvers serve all later lookups of this generation: control endpoints, STUN, TURN
    // and relays.
    host_dns_ = co_await control_.host_dns();
    ctx_.diag.set_host_dns_resolvers(address_texts(host_dns_));
  }

  asio::awaitable<Expected<std::vector<SocketAddr>>> resolve_control(std::string url) {
    auto stage = await_control_stage<std::vector<SocketAddr>>(
        *clock_, startup_deadline_,
        resolve_control_endpoints(std::move(url), host_dns_, hook_,
                                  control_dns_deadline(*clock_, startup_deadline_), clock_),
        w_);
    // The lookup has its own DNS deadline, derived from the start-up deadline, and the stage
    // around it still enforces the latter.
    auto addresses = co_await std::move(stage);
    // Recorded before the caller looks at the result, so failed lookups reach the diagnostics as
    // well.
    record_host_dns_resolve(ctx_.diag, host_dns_, addresses);
    co_return addresses;
  }

  asio::awaitable<Result> connect_management() {
    auto resolving = resolve_control(config().management_url);
    auto addresses = co_await std::move(resolving);
    if (!addresses) co_return Result(tl::unexpect, addresses.error());
    // Collected for the host claims that build_engine hands to the control plane.
    remember_services(*addresses);
    auto stage = await_control_stage<mgmt_client::login::Client>(
        *clock_, startup_deadline_,
        connect_management_client(config().management_url, tcp_endpoints(*addresses), protector_,
                                  device_key(config().private_key), env_.channel),
        w_);
    auto mgmt = co_await std::move(stage);
    if (!mgmt) co_return Result(tl::unexpect, mgmt.error());
    mgmt_.emplace(std::move(*mgmt));
    co_return Result{};
  }

  // The login's reply carries the network configuration the rest of the generation runs on.
  asio::awaitable<Result> log_in() {
    // Kept in a member because spawn_management_pump opens the sync stream with the same
    // parameters.
    login_parameters_ = ctx_.auth.login_parameters();
    auto stage = await_control_stage<mgmt_client::login::LoginOutcome>(
        *clock_, startup_deadline_, log_in_or_register(*mgmt_, login_parameters_, control_), w_);
    auto outcome = co_await std::move(stage);
    if (!outcome) co_return Result(tl::unexpect, outcome.error());
    // Without this part there is no rendezvous address to go on with. The login did succeed, so
    // the error is transient and not a denial.
    if (!outcome->response.has_service_endpoints()) {
      co_return Result(tl::unexpect,
                       model::error::Transient{"management login returned no network config"});
    }
    mgmt_config_ =
        nm::OrvaneConfig::from(std::move(*outcome->response.mutable_service_endpoints()));
    co_return Result{};
  }

  asio::awaitable<Result> connect_rendezvous() {
    auto signal_url = connected::signal_url_from(mgmt_config_);
    if (!signal_url) co_return Result(tl::unexpect, signal_url.error());
    auto resolving = resolve_control(*signal_url);
    auto addresses = co_await std::move(resolving);
    if (!addresses) co_return Result(tl::unexpect, addresses.error());
    remember_services(*addresses);
    ss::ClientSettings settings;
    settings.clock = clock_;
    auto stage = await_control_stage<std::shared_ptr<ss::Client>>(
        *clock_, startup_deadline_,
        connect_signal_client(*signal_url, tcp_endpoints(*addresses), protector_,
                              device_key(config().private_key), settings, env_.channel),
        w_);
    auto signal = co_await std::move(stage);
    if (!signal) co_return Result(tl::unexpect, signal.error());
    signal_client_ = std::move(*signal);
    // The token is set before the stream's task is spawned. The view points into this local, which
    // lives until the call has returned; a configuration without a token passes nullopt. The
    // management pump later receives a sink for the same client.
    const auto token = mgmt_pump::signal_token(mgmt_config_);
    signal_client_->set_auth_token(token ? std::optional<std::string_view>(*token) : std::nullopt);
    co_return Result{};
  }

  Result prepare_shared_udp() {
    // An environment may supply its own data plane; the real one is the fallback.
    const auto make_data_plane = env_.data_plane ? env_.data_plane : real_data_plane();
    data_plane_ = make_data_plane(ctx_.platform, config().udp_bind);
    if (!data_plane_) {
      return Result(tl::unexpect, model::error::Transient{"shared UDP preparation unavailable"});
    }
    if (auto prepared = data_plane_->prepare_shared_udp(); !prepared) return prepared;
    // Read only after a successful preparation. The address goes into the STUN lookup and the
    // gathering, and its port becomes the identity's wg_listen_port.
    local_ = data_plane_->shared_udp_local();
    return {};
  }

  // The STUN and TURN servers, then the host and server-reflexive candidates on a worker.
  asio::awaitable<Result> gather_direct_paths() {
    // One end time covers the server lookups and the worker together: if the lookups take 2 s, the
    // worker has 3 s left.
    const auto budget = clock_->now() + kWorkerBudget;
    // Raced only against stop and network change. The time limit comes from the budget handed to
    // the lookups, not from the start-up deadline.
    auto servers_stage = await_or_startup_change<DirectServers>(
        resolve_direct_servers(mgmt_config_, host_dns_, hook_, local_, budget, clock_), w_);
    auto servers = co_await std::move(servers_stage);
    if (!servers) co_return Result(tl::unexpect, servers.error());
    turn_servers_ = std::move(servers->second);
    remember_services(servers->first);
    // Done here because spawn_io_runtime later moves turn_servers_ away.
    for (const auto& turn : turn_servers_) service_ips_.push_back(turn.server.ip);
    // Copied into the worker's lambda so that the thread does not read the generation's members.
    // The descriptor is still owned by data_plane_.
    DirectGatherInputs gather{data_plane_->shared_udp_fd(),         local_, servers->first,
                              platform_protect_hook(ctx_.platform), budget, clock_};
    auto worker = StartupWorker<DirectTransport>::spawn(
        "virarov-direct-startup",
        [gather](const CancelFlag& cancel) { return compose_direct_gather(gather, cancel); });
    if (!worker) co_return Result(tl::unexpect, worker.error());
    auto direct_stage = await_startup_worker(*worker, w_);
    auto direct = co_await std::move(direct_stage);
    if (!direct) co_return Result(tl::unexpect, direct.error());
    direct_ = std::move(*direct);
    co_return Result{};
  }

  // The relays the management service names, then the home relay's manager on a worker.
  asio::awaitable<Result> set_up_home_relay() {
    // This text is this device's name towards the relay, the control plane and the I/O runtime, so
    // it has to be set before build_engine runs.
    own_id_ = device_key(config().private_key).public_key().to_base64();
    // A fresh 5 s, independent of what the direct gathering used. Again the lookup and the worker
    // share it.
    const auto budget = clock_->now() + kWorkerBudget;
    auto resolution_stage = await_or_startup_change<RelayResolution>(
        resolve_relays(budget, host_dns_, hook_, mgmt_config_.relay, clock_), w_);
    auto resolution = co_await std::move(resolution_stage);
    if (!resolution) co_return Result(tl::unexpect, resolution.error());
    for (const auto& relay : resolution->endpoints) {
      for (const auto& a : relay.addresses) {
        // An address that does not convert to a SocketAddr is left out of the service list, but
        // the relay's own endpoints keep it.
        if (auto address = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&a.storage)))
          service_ips_.push_back(address->ip);
      }
    }
    // Held through a shared pointer so that the lambda stays copyable and can still move the
    // inputs out. They are consumed by that move, so the worker body is good for one run.
    auto inputs = std::make_shared<RelayInputs>(RelayInputs{
        mgmt_config_.relay, std::move(*resolution), own_id_, platform_protect_hook(ctx_.platform),
        budget, clock_, env_.relay_serve ? env_.relay_serve : serve_relay});
    auto worker = StartupWorker<RelaySetup>::spawn(
        "virarov-relay-startup", [inputs](const CancelFlag& cancel) {
          return compose_management_relay(std::move(*inputs), cancel);
        });
    if (!worker) co_return Result(tl::unexpect, worker.error());
    auto setup_stage = await_startup_worker(*worker, w_);
    auto setup = co_await std::move(setup_stage);
    if (!setup) co_return Result(tl::unexpect, setup.error());
    relay_setup_.emplace(std::move(*setup));
    co_return Result{};
  }

  Result require_a_transport() {
    relay_ok_ = relay_usable(relay_setup_->adapter());
    // One transport is enough: a usable relay, a single host candidate or a server-reflexive
    // address. The error needs all three to be missing.
    if (!relay_ok_ && direct_.host_candidates.empty() && !direct_.srflx) {
      relay_setup_->close_adapter();
      return Result(tl::unexpect, model::error::Transient{
                                      "no viable host, server-reflexive, or relay transport"});
    }
    return {};
  }

  // The engine actor, and the control plane it owns seeded with this device's identity.
  void build_engine() {
    // The actor and the I/O runtime meet through this channel: the actor gets a sender here, and
    // the receiver goes to spawn_io.
    auto [command_tx, command_rx] = async::channel<model::event::EngineCommand>(kChannelCapacity);
    auto dispatcher = std::make_shared<engine::PlatformDispatcher>(ctx_.dispatcher);
    auto [handle, actor_value] =
        engine::EngineActor::create(dispatcher, command_tx, data_plane_->filter_authority());
    auto actor = std::make_shared<engine::EngineActor>(std::move(actor_value));
    auto [hint_tx, hint_rx] = async::channel<model::event::SessionExit>(kUnbounded);
    actor->set_session_hint_sender(hint_tx);
    engine_.emplace(EngineParts{std::move(command_tx), std::move(command_rx), std::move(dispatcher),
                                std::move(handle), std::move(actor), std::move(hint_tx),
                                std::move(hint_rx)});

    control::LocalIdentity identity;
    identity.public_key = own_id_;
    identity.private_key = config().private_key;
    identity.static_psk = config().pre_shared_key;
    // The address and the capability are set apart: relay_ok_ also asks for a ready manager and a
    // home URL, so an identity can carry a relay address and still be marked as not capable.
    if (relay_setup_->adapter()) {
      if (auto address = relay_setup_->adapter()->instance_address()) {
        identity.local_relay_address = *address;
      }
    }
    identity.local_relay_capable = relay_ok_;
    identity.relay_endpoint = *SocketAddr::parse("127.0.0.1:1");
    identity.wg_listen_port = local_.port;
    auto control_plane = std::make_unique<control::ControlPlane>(std::move(identity));
    // Subscribed first: a change between the reading and the follower's start is still seen.
    host_changes_ = HostChanges::open(executor_);
    auto host = read_host_neighbourhood();
    // Copied before the service addresses are added, so the follower starts from the same kind of
    // reading that read_host_neighbourhood gives it later.
    host_at_start_ = host;
    // The list is complete by now: management, rendezvous, STUN, TURN and relay addresses were
    // added by the earlier stages.
    host.services = service_ips_;
    control_plane->set_host_claims(host);
    control_plane->set_local_lazy_enabled(ctx_.inputs.local_lazy_enabled);
    control_plane->seed_exit_node_routing_enabled(ctx_.inputs.exit_node_routing_enabled);
    if (selection_) control_plane->set_selector(model::event::selector_from(*selection_));
    control_plane->set_control_diag(ctx_.diag);
    auto& actor_ref = *engine_->actor;
    actor_ref.set_control_plane(std::move(control_plane));
    actor_ref.set_selection_store(config().selection_store);
  }

  // The data plane's I/O runtime takes the engine's commands, the transports and the relay; the
  // actor takes its subsystems and statistic sources.
  Result spawn_io_runtime() {
    auto& engine = *engine_;
    // The sender goes to the I/O runtime and the receiver waits in outbound_rx_ until spawn_tasks
    // gives it to the outbound pump.
    auto [outbound_tx, outbound_rx] = async::channel<dataplane::SignalOutbound>(kChannelCapacity);
    outbound_rx_.emplace(std::move(outbound_rx));
    IoRuntimeInputs io_inputs{own_id_,
                              direct_,
                              std::move(turn_servers_),
                              relay_setup_->accepted(),
                              outbound_tx,
                              config().private_key,
                              relay_setup_->adapter(),
                              false};
    auto io = data_plane_->spawn_io(executor_, engine.handle, std::move(engine.command_rx),
                                    std::move(io_inputs));
    if (!io) return Result(tl::unexpect, io.error());
    io_ = std::move(*io);
    // Only after spawn_io has succeeded: the runtime now has the adapter. Had it failed,
    // relay_setup_ would still be armed and responsible for it.
    relay_setup_->disarm_adapter();
    if (auto subsystems = data_plane_->take_engine_subsystems()) {
      engine.actor->set_subsystems(std::move(subsystems));
    }
    // Each source is optional; the actor is left without those the data plane does not offer.
    if (auto source = data_plane_->handshake_source()) engine.actor->set_handshake_source(source);
    if (auto source = data_plane_->ice_source()) engine.actor->set_ice_source(source);
    if (auto source = data_plane_->link_stats_source()) {
      engine.actor->set_link_stats_source(source);
    }
    // The channel's only sender lives in the I/O runtime now.
    { auto drop = std::move(outbound_tx); }
    { auto drop = std::move(engine.hint_tx); }
    { auto drop = std::move(engine.command_tx); }
    return {};
  }

  // The actor's task owns the actor from here on.
  void spawn_tasks() {
    auto& engine = *engine_;
    // Both forms receive their own shared reference, so the member's reference can be dropped on
    // the next line.
    auto actor_body = env_.actor_body ? env_.actor_body(engine.actor) : actor_task(engine.actor);
    engine.actor.reset();
    actor_join_ = async::spawn(executor_, std::move(actor_body));
    // Each task is tracked right after it is spawned, so a throw further down does not leave an
    // earlier one untracked.
    guard_.track(actor_join_);
    if (host_changes_) {
      // Made shared so that the copyable lambda below can own the watcher and keep it alive as
      // long as the follower runs. Without a watcher no follower is started.
      std::shared_ptr<HostChanges> changes = std::move(host_changes_);
      auto handle = engine.handle;
      host_join_.emplace(async::spawn(
          executor_, follow_host_neighbourhood(
                         std::move(host_at_start_), [changes] { return changes->next(); },
                         read_host_neighbourhood,
                         [handle](control::HostClaims host) {
                           return send_host_neighbourhood(handle, std::move(host));
                         })));
      guard_.track(*host_join_);
    }
    // The value turns true once, in clean_up(), and that is what asks the rendezvous stream to
    // end.
    auto [shutdown_tx, shutdown_rx] = async::watch(false);
    shutdown_tx_.emplace(std::move(shutdown_tx));
    shutdown_rx_.emplace(std::move(shutdown_rx));
    // The stream's task writes these events and the inbound pump reads them and passes them to the
    // engine.
    auto [event_tx, event_rx] = async::channel<ss::ClientEvent>(kChannelCapacity);
    signal_join_ = async::spawn(executor_, signal_client_->run(std::move(event_tx), *shutdown_rx_));
    guard_.track(signal_join_);
    inbound_join_ = async::spawn(executor_, signal_pump::run_signal_client_event_pump(
                                                std::move(event_rx), engine.handle, ctx_.diag));
    guard_.track(inbound_join_);
    auto send = signal_pump::client_send_step(signal_client_);
    if (env_.outbound_signal_edit) {
      // Wraps the original step, held by copy: the payload is edited in place first and the
      // message is then sent as usual.
      send = [send, edit = env_.outbound_signal_edit](ss::OutboundMessage message) {
        edit(message.body_payload);
        return send(std::move(message));
      };
    }
    outbound_join_ = async::spawn(executor_, signal_pump::run_signal_outbound_pump(
                                                 std::move(*outbound_rx_), std::move(send)));
    guard_.track(outbound_join_);
  }

  // ---- running: the session's result; a sender gone throws its error ----

  asio::awaitable<Result> run_until_end() {
    auto waiting = wait_for_rendezvous_stream();
    if (auto ended = co_await std::move(waiting)) co_return std::move(*ended);
    auto starting = start_engine();
    if (auto ended = co_await std::move(starting)) co_return std::move(*ended);
    // Published only after the engine has accepted Start, so that nobody obtains a handle to an
    // engine that is not started.
    auto publishing = control_.publish_engine(engine_->handle);
    co_await std::move(publishing);
    // The publishing above is not raced, so a network change during it is checked for here. A stop
    // needs no check, because wait_for_exit looks for it first.
    if (network_changed(w_.network, w_.network_baseline)) {
      co_return Result(tl::unexpect, startup_reset_error());
    }
    spawn_management_pump();
    auto running = wait_for_exit();
    co_return co_await std::move(running);
  }

  // Set when the session ends before it runs; empty to go on.
  using Ending = std::optional<Result>;

  asio::awaitable<Ending> wait_for_rendezvous_stream() {
    auto stop = wait_for_stop(w_.stop, w_.stop_baseline);
    auto network = wait_for_network_change(w_.network, w_.network_baseline);
    auto connected =
        wait_signal_connected(*clock_, startup_deadline_, signal_client_->subscribe_status());
    // Losing a race ends only the waiting, not the tasks themselves: the same handles are joined
    // again in wait_for_exit or clean_up(). The case numbers below follow the order of these
    // operands.
    auto race = std::move(stop) || std::move(network) || std::move(connected) ||
                actor_join_.join() || signal_join_.join() || inbound_join_.join() || pump_fault();
    auto won = co_await std::move(race);
    switch (won.index()) {
      case 0:
        // An error from the wait itself means the counter's sender is gone. It is thrown so that
        // run() takes the fast teardown, whereas an ordinary stop returns success.
        if (!std::get<0>(won)) throw std::get<0>(won).error();
        co_return Result{};
      case 1:
        if (!std::get<1>(won)) throw std::get<1>(won).error();
        co_return Result(tl::unexpect, startup_reset_error());
      case 2:
        if (!std::get<2>(won)) co_return std::get<2>(won);
        break;
      case 3:
        // The race has consumed this task's end. Without the flag clean_up() would try to stop and
        // join the actor a second time.
        actor_ended_ = true;
        co_return Result(tl::unexpect, actor_task_error(std::get<3>(won)));
      case 4:
        signal_ended_ = true;
        co_return Result(tl::unexpect, signal_task_error(std::get<4>(won)));
      case 5:
        inbound_ended_ = true;
        co_return Result(tl::unexpect, signal_event_task_error(std::get<5>(won)));
      default:
        pump_failed_ = true;
        co_return Result(tl::unexpect, pump_task_error(std::get<6>(won)));
    }
    // The stream may connect at the same moment as a stop or a network change, and the race
    // reports just one winner. Both counters are therefore read again, the stop first.
    // network_changed only compares a counter with its baseline, so it serves for the stop too.
    if (network_changed(w_.stop, w_.stop_baseline)) co_return Result{};
    if (network_changed(w_.network, w_.network_baseline)) {
      co_return Result(tl::unexpect, startup_reset_error());
    }
    co_return std::nullopt;
  }

  asio::awaitable<Ending> start_engine() {
    auto handle = engine_->handle;
    model::event::EngineEvent start = model::event::engine_event::Start{};
    auto sending = handle.send(std::move(start));
    auto stop = wait_for_stop(w_.stop, w_.stop_baseline);
    auto network = wait_for_network_change(w_.network, w_.network_baseline);
    // A full command queue or a busy actor could delay this send, so it is raced as well. If the
    // send wins, both counters are still checked before the session goes on.
    auto race = std::move(sending) || std::move(stop) || std::move(network);
    auto won = co_await std::move(race);
    switch (won.index()) {
      case 0:
        if (!std::get<0>(won)) co_return std::get<0>(won);
        if (network_changed(w_.stop, w_.stop_baseline)) co_return Result{};
        if (network_changed(w_.network, w_.network_baseline)) {
          co_return Result(tl::unexpect, startup_reset_error());
        }
        co_return std::nullopt;
      case 1:
        co_return Result{};
      default:
        co_return Result(tl::unexpect, startup_reset_error());
    }
  }

  // Last, so the first map arrives at a started engine.
  void spawn_management_pump() {
    // Consumes the management client: mgmt_ still holds an object afterwards, but a moved-from one
    // that must not be used again.
    auto sync = std::move(*mgmt_).into_sync(login_parameters_);
    mgmt_join_.emplace(async::spawn(
        executor_, mgmt_pump::run_mgmt_sync_session_pump_with_platform(
                       mgmt_pump::sync_source(std::move(sync)), engine_->handle, ctx_.diag,
                       ctx_.platform, mgmt_pump::signal_token_sink(signal_client_))));
    guard_.track(*mgmt_join_);
  }

  // A stop is always seen first.
  asio::awaitable<Result> wait_for_exit() {
    auto stop = wait_for_stop(w_.stop, w_.stop_baseline);
    // The hint channel lets the actor end the session with a specific reason, such as a needed
    // login, which its task's end alone could not carry.
    auto race = std::move(stop) || engine_->hint_rx.recv() || actor_join_.join() ||
                mgmt_join_->join() || signal_join_.join() || inbound_join_.join() || pump_fault();
    auto won = co_await std::move(race);
    // Whichever operand won, a counted stop turns the result into success, so a task failing at
    // the same moment as a requested stop is not reported as the session's error.
    if (won.index() == 0 || network_changed(w_.stop, w_.stop_baseline)) {
      if (won.index() == 0 && !std::get<0>(won)) throw std::get<0>(won).error();
      co_return Result{};
    }
    switch (won.index()) {
      case 1:
        co_return Result(tl::unexpect, hint_error(std::move(std::get<1>(won))));
      case 2:
        actor_ended_ = true;
        co_return Result(tl::unexpect, actor_task_error(std::get<2>(won)));
      case 3:
        mgmt_ended_ = true;
        co_return Result(tl::unexpect, management_task_error(std::get<3>(won)));
      case 4:
        signal_ended_ = true;
        co_return Result(tl::unexpect, signal_task_error(std::get<4>(won)));
      case 5:
        inbound_ended_ = true;
        co_return Result(tl::unexpect, signal_event_task_error(std::get<5>(won)));
      default:
        pump_failed_ = true;
        co_return Result(tl::unexpect, pump_task_error(std::get<6>(won)));
    }
  }

  // How the command pump's task ended, when something other than the engine ended it. A pump
  // whose command channel closed saw the engine actor end, which the same race watches: that
  // end says why, so this one waits on.
  asio::awaitable<async::JoinError> pump_fault() {
    auto ending = io_->pump_ended();
    auto ended = co_await std::move(ending);
    if (!ended) co_return ended.error();
    // A timer set to the far end of the clock does not fire in practice; the wait ends when the
    // race is decided and cancels it. Asio then throws out of the wait, so the return below mainly
    // completes the function's signature.
    asio::steady_timer never(executor_, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return async::JoinError{async::JoinError::Kind::Aborted, nullptr};
  }

  // ---- clean-up, in order ----

  asio::awaitable<Result> clean_up() {
    // The follower goes first, so that it sends no further host changes to an engine that is being
    // withdrawn and stopped.
    if (host_join_) {
      host_join_->abort();
      auto discarded = co_await host_join_->join();
      (void)discarded;
    }
    // Withdrawn before the actor stops, so no new user picks up a handle to an engine on its way
    // down.
    auto withdrawing = control_.publish_engine(std::nullopt);
    co_await std::move(withdrawing);
    // Raised before the actor is stopped, so the rendezvous stream can wind down in the meantime
    // and end_signal() only has to wait for the rest.
    shutdown_tx_->send(true);
    Result cleanup;
    if (!actor_ended_) {
      auto stopping = end_actor();
      auto stopped = co_await std::move(stopping);
      // Without the pump the actor closes on its next command: the pump's end, reported already.
      if (pump_failed_ && !stopped && stopped.error().is<model::error::ActorClosed>()) stopped = {};
      cleanup = merge_cleanup_results(cleanup, stopped);
    }
    // Comes after the actor's stop because the runtime holds the command receiver: closing it
    // earlier would cut off commands the actor still issues while stopping.
    co_await io_->shutdown();
    io_.reset();
    // The pump is absent if the session ended before the engine was published. It has no orderly
    // stop, so it is aborted, and the result of an aborted task says nothing about the clean-up.
    if (mgmt_join_ && !mgmt_ended_) {
      mgmt_join_->abort();
      auto discarded = co_await mgmt_join_->join();
      (void)discarded;
    }
    if (!signal_ended_) {
      auto ending = end_signal();
      auto ended = co_await std::move(ending);
      cleanup = merge_cleanup_results(cleanup, ended);
    }
    if (!inbound_ended_) {
      inbound_join_.abort();
      auto discarded = co_await inbound_join_.join();
      (void)discarded;
    }
    // This task has no ended flag because no race joins it, so it is aborted and joined on each
    // clean-up.
    outbound_join_.abort();
    {
      auto discarded = co_await outbound_join_.join();
      (void)discarded;
    }
    // Reported separately, because merge_session_result returns only the session's own error when
    // both fail.
    if (ctx_.cleanup_failed) *ctx_.cleanup_failed = !cleanup.has_value();
    // By now the tracked tasks have ended and been joined, so the guard has nothing left to act
    // on.
    guard_.disarm();
    co_return cleanup;
  }

  // The actor's orderly stop, within its limit; past it the task is aborted.
  asio::awaitable<Result> end_actor() {
    auto stopping = stop_engine_actor(engine_->handle, actor_join_);
    // The limit covers both events and the join together. When it passes, the stop sequence is
    // cancelled wherever it stands and the task is aborted.
    auto bounding = async::with_timeout(*clock_, env_.actor_cleanup_limit, std::move(stopping));
    auto bounded = co_await std::move(bounding);
    if (bounded) co_return *bounded;
    actor_join_.abort();
    // The abort is waited for, so the actor is no longer running when clean_up() shuts the I/O
    // runtime.
    auto discarded = co_await actor_join_.join();
    (void)discarded;
    co_return Result(tl::unexpect, cleanup_deadline_error("engine actor"));
  }

  // The rendezvous stream ends on the shutdown watch, within its limit; past it it is aborted.
  asio::awaitable<Result> end_signal() {
    // Sends no request of its own: it relies on clean_up() having set the shutdown watch. Without
    // that the stream would use up the full limit and be aborted.
    auto bounding = async::with_timeout(*clock_, env_.signal_cleanup_limit, signal_join_.join());
    auto bounded = co_await std::move(bounding);
    if (bounded) co_return signal_cleanup_result(*bounded);
    signal_join_.abort();
    auto discarded = co_await signal_join_.join();
    (void)discarded;
    co_return Result(tl::unexpect, cleanup_deadline_error("signal"));
  }

  const ConnectedSessionConfig& config() const { return ctx_.inputs.config; }

  // The services this generation reaches outside the tunnel, which no peer's answer may route.
  void remember_services(const std::vector<SocketAddr>& addresses) {
    for (const auto& a : addresses) service_ips_.push_back(a.ip);
  }

  // Declared in the order they are built: on an early end they are released in reverse.
  GenerationContext ctx_;
  const SessionEnvironment& env_;
  const std::shared_ptr<async::Clock> clock_;
  const SessionControl& control_;
  Watches w_;
  std::optional<model::selection_store::PersistedSelection> selection_;
  std::shared_ptr<PlatformSocketProtector> protector_;
  ProtectHook hook_;
  async::SteadyTime startup_deadline_{};
  std::vector<IpAddr> host_dns_;
  std::optional<mgmt_client::login::Client> mgmt_;
  mgmt_client::login::LoginParameters login_parameters_;
  nm::OrvaneConfig mgmt_config_;
  std::shared_ptr<ss::Client> signal_client_;
  std::unique_ptr<GenerationDataPlane> data_plane_;
  SocketAddr local_;
  std::vector<model::TurnServerConfig> turn_servers_;
  // Grows during start-up, with duplicates kept, and is read once in build_engine. An address
  // added later would not reach the control plane.
  std::vector<IpAddr> service_ips_;
  DirectTransport direct_;
  std::string own_id_;
  std::optional<RelaySetup> relay_setup_;
  bool relay_ok_ = false;
  std::optional<EngineParts> engine_;
  std::optional<async::Receiver<dataplane::SignalOutbound>> outbound_rx_;
  asio::any_io_executor executor_;
  std::unique_ptr<GenerationIo> io_;
  // Set when the command pump's own end finished the session. clean_up() then accepts ActorClosed
  // from the actor's stop, since that is a consequence of the pump's end and not a second failure.
  bool pump_failed_ = false;
  TaskAbortGuard guard_;
  async::Task<Result> actor_join_;
  std::optional<async::WatchSender<bool>> shutdown_tx_;
  std::optional<async::WatchReceiver<bool>> shutdown_rx_;
  async::Task<tl::expected<void, ss::ClientError>> signal_join_;
  async::Task<Result> inbound_join_;
  async::Task<void> outbound_join_;
  std::optional<async::Task<Result>> mgmt_join_;
  // Filled in build_engine and handed to the follower in spawn_tasks; null afterwards.
  std::unique_ptr<HostChanges> host_changes_;
  control::HostClaims host_at_start_;
  std::optional<async::Task<void>> host_join_;
  // These flags are set by the race that saw the task's end, and tell clean_up() which handles
  // have already been joined.
  bool actor_ended_ = false;
  bool signal_ended_ = false;
  bool inbound_ended_ = false;
  bool mgmt_ended_ = false;
};

}  // namespace

asio::awaitable<Result> run_connected_session_inner(GenerationContext ctx) {
  // Lives in this coroutine's frame until run() has finished. That keeps it in one place, as its
  // references into its own context require.
  ConnectedGeneration generation(std::move(ctx));
  auto running = generation.run();
  co_return co_await std::move(running);
}

}  // namespace orvane::virarov::session
