#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "core/client/runtime/core_runtime.h"
#include "core/relay_client/manager.h"
#include "core/signal_client/stream.h"
#include "core/virarov/control/control_plane.h"
#include "core/virarov/engine/actor/engine_actor.h"
#include "core/virarov/session/endpoints.h"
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
using error::Error;
template <typename T>
using Expected = tl::expected<T, Error>;

constexpr std::chrono::seconds kStartupBudget{30};
constexpr std::chrono::seconds kWorkerBudget{5};
constexpr std::size_t kChannelCapacity = 256;
// The hint channel never makes the actor wait.
constexpr std::size_t kUnbounded = std::size_t{1} << 40;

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
  auto race = std::move(stage) || std::move(stop) || std::move(network);
  auto won = co_await std::move(race);
  switch (won.index()) {
    case 0:
      co_return std::move(std::get<0>(won));
    case 1:
      co_return Expected<T>(tl::unexpect, error::Cancelled{});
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

encryption::PrivateKey device_key(const secret::Array<32>& bytes) {
  return encryption::PrivateKey::from_bytes(bytes.span());
}

// Waits for a start-up worker's result against the start-up race, then joins its thread on
// the blocking pool.
template <typename T>
asio::awaitable<Expected<T>> await_startup_worker(StartupWorker<T>& worker, Watches w) {
  auto receive = worker.result().wait_ready();
  auto stop = wait_for_stop(w.stop, w.stop_baseline);
  auto network = wait_for_network_change(w.network, w.network_baseline);
  auto race = std::move(receive) || std::move(stop) || std::move(network);
  auto won = co_await std::move(race);
  if (won.index() != 0) worker.cancel();
  auto joining = join_startup_thread(worker.take_thread());
  const bool panicked = co_await std::move(joining);
  auto value = worker.result().try_receive();
  if (won.index() == 1) co_return Expected<T>(tl::unexpect, error::Cancelled{});
  if (won.index() == 2) co_return Expected<T>(tl::unexpect, startup_reset_error());
  if (panicked) co_return Expected<T>(tl::unexpect, error::Transient{"startup worker panicked"});
  if (!value) {
    co_return Expected<T>(tl::unexpect, error::Transient{"startup worker returned no result"});
  }
  co_return std::move(*value);
}

bool relay_usable(const std::shared_ptr<relay_mgr::RelayManagerAdapter>& adapter) {
  if (!adapter) return false;
  auto* manager = adapter->manager();
  if (!manager || !manager->ready()) return false;
  auto address = adapter->instance_address();
  return address && !manager->home_dial_url().empty();
}

// The engine actor's task: a throw out of the actor is logged once without its payload.
asio::awaitable<Result> actor_task(std::shared_ptr<engine::EngineActor> actor) {
  try {
    auto result = co_await actor->run();
    actor.reset();
    co_return result;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  actor.reset();
  spdlog::error("engine actor task panicked (payload withheld)");
  co_return Result(tl::unexpect,
                   error::ResetConnection{"engine actor task panicked (payload withheld)"});
}

asio::awaitable<Result> wait_signal_connected(const async::Clock& clock,
                                              async::SteadyTime deadline,
                                              async::WatchReceiver<ss::StreamStatus> status) {
  auto loop = [](async::WatchReceiver<ss::StreamStatus> status) -> asio::awaitable<Result> {
    for (;;) {
      if (status.get() == ss::StreamStatus::Connected) co_return Result{};
      const bool changed = co_await status.changed();
      if (!changed) {
        co_return Result(tl::unexpect,
                         error::ResetConnection{"signal status channel closed before connection"});
      }
    }
  };
  const auto now = clock.now();
  if (now >= deadline) co_return Result(tl::unexpect, control_startup_deadline_error());
  auto waiting = loop(std::move(status));
  auto bounding = async::with_timeout(clock, deadline - now, std::move(waiting));
  auto bounded = co_await std::move(bounding);
  if (!bounded) co_return Result(tl::unexpect, control_startup_deadline_error());
  co_return *bounded;
}

Error hint_error(std::optional<SessionExit> hint) {
  if (!hint) return error::ResetConnection{"session hint channel closed"};
  return hint->visit(Overloaded{
      [](const exit_kind::Retry& e) -> Error { return error::Transient{e.text}; },
      [](const exit_kind::Reset& e) -> Error { return error::ResetConnection{e.text}; },
      [](const exit_kind::StorageInvalid&) -> Error { return error::SelectionStorageInvalid{}; },
      [](const exit_kind::NeedsLogin& e) -> Error { return error::PermissionDenied{e.text}; },
      [](const exit_kind::RegistrationRequired& e) -> Error {
        return error::RegistrationRequired{e.text};
      },
      [](const exit_kind::TenantBlocked& e) -> Error {
        return error::TenantBlocked{e.reason, e.retry_after, e.after_login};
      },
  });
}

using SignalOutcome = tl::expected<tl::expected<void, ss::ClientError>, async::JoinError>;

Error signal_task_error(const SignalOutcome& outcome) {
  if (!outcome) return error::ResetConnection{join_error_reason("signal", outcome.error())};
  if (*outcome) return error::ResetConnection{"signal stream stopped"};
  return error::ResetConnection{outcome->error().redacted()};
}

Result signal_cleanup_result(const SignalOutcome& outcome) {
  if (!outcome) return tl::unexpected(signal_task_error(outcome));
  if (*outcome) return {};
  return tl::unexpected(error::ResetConnection{outcome->error().redacted()});
}

std::shared_ptr<relay_mgr::RelayManagerPort> serve_relay(relay_client::ManagerConfig config,
                                                         relay_client::ResolvedMap resolved,
                                                         const CancelFlag& cancel) {
  auto manager =
      std::make_shared<relay_client::RelayManager>(std::move(config), std::move(resolved), true);
  if (!manager->serve_with_cancel(cancel)) return nullptr;
  return relay_mgr::port_for(std::move(manager));
}

}  // namespace

asio::awaitable<Result> run_connected_session_inner(GenerationContext ctx) {
  const auto& env = *ctx.env;
  const auto clock = env.clock;
  const auto& control = ctx.control;
  // Steps 1-2: the generation's view of the stop and network counters.
  Watches w{control.subscribe_stop(), ctx.stop_baseline, control.subscribe_network_changes(),
            control.network_generation()};
  if (auto current = ensure_startup_current(w.stop, w.stop_baseline, w.network, w.network_baseline);
      !current) {
    co_return current;
  }
  // Step 3.
  ctx.dispatcher.notify_state(platform::SessionState::Connecting);
  ctx.diag.set_session_state(platform::SessionState::Connecting);
  // Step 4.
  auto& config = ctx.inputs.config;
  // The load reads a file and may wait on its lock: never on a core worker.
  auto loading = runtime::spawn_blocking(
      [store = config.selection_store] { return load_route_selection(*store); });
  auto selection = co_await std::move(loading);
  if (!selection) co_return Result(tl::unexpect, selection.error());
  // Step 5.
  auto protector = std::make_shared<PlatformSocketProtector>(ctx.platform);
  auto hook = platform_protect_hook(ctx.platform);
  const auto startup_deadline = clock->now() + kStartupBudget;
  // Step 6.
  auto host_dns = co_await control.host_dns();
  ctx.diag.set_host_dns_resolvers(address_texts(host_dns));
  // Step 7: the management endpoint.
  auto mgmt_addresses_stage = await_control_stage<std::vector<SocketAddr>>(
      *clock, startup_deadline,
      resolve_control_endpoints(config.management_url, host_dns, hook,
                                control_dns_deadline(*clock, startup_deadline), clock),
      w);
  auto mgmt_addresses = co_await std::move(mgmt_addresses_stage);
  record_host_dns_resolve(ctx.diag, host_dns, mgmt_addresses);
  if (!mgmt_addresses) co_return Result(tl::unexpect, mgmt_addresses.error());
  // Step 8: the management connection.
  auto connect = [](std::string url, std::vector<grpc_transport::Endpoint> addresses,
                    grpc_transport::SharedProtector protector, encryption::PrivateKey key,
                    grpc_transport::ChannelSettings settings)
      -> asio::awaitable<Expected<mgmt_client::login::Client>> {
    auto connecting = mgmt_client::login::Client::connect_resolved(
        std::move(url), std::move(addresses), std::move(protector), std::move(key),
        std::move(settings));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return Expected<mgmt_client::login::Client>(
        tl::unexpect, error::Transient{connected.error().redacted()});
    co_return std::move(*connected);
  };
  auto mgmt_stage = await_control_stage<mgmt_client::login::Client>(
      *clock, startup_deadline,
      connect(config.management_url, tcp_endpoints(*mgmt_addresses), protector,
              device_key(config.private_key), env.channel),
      w);
  auto mgmt = co_await std::move(mgmt_stage);
  if (!mgmt) co_return Result(tl::unexpect, mgmt.error());
  // Step 9: login.
  auto login_parameters = ctx.auth.login_parameters();
  auto login = [](const mgmt_client::login::Client& client,
                  const mgmt_client::login::LoginParameters& parameters, SessionControl control)
      -> asio::awaitable<Expected<mgmt_client::login::LoginOutcome>> {
    auto outcome = co_await client.login_or_register(parameters);
    if (!outcome) {
      co_return Expected<mgmt_client::login::LoginOutcome>(tl::unexpect,
                                                           classify_login_error(outcome.error()));
    }
    control.clear_tenant_block();
    co_return std::move(*outcome);
  };
  auto outcome_stage = await_control_stage<mgmt_client::login::LoginOutcome>(
      *clock, startup_deadline, login(*mgmt, login_parameters, control), w);
  auto outcome = co_await std::move(outcome_stage);
  if (!outcome) co_return Result(tl::unexpect, outcome.error());
  // Step 10.
  if (!outcome->response.has_service_endpoints()) {
    co_return Result(tl::unexpect, error::Transient{"management login returned no network config"});
  }
  auto mgmt_config =
      nm::OrvaneConfig::from(std::move(*outcome->response.mutable_service_endpoints()));
  // Steps 11-13: the rendezvous service.
  auto signal_url = connected::signal_url_from(mgmt_config);
  if (!signal_url) co_return Result(tl::unexpect, signal_url.error());
  auto signal_addresses_stage = await_control_stage<std::vector<SocketAddr>>(
      *clock, startup_deadline,
      resolve_control_endpoints(*signal_url, host_dns, hook,
                                control_dns_deadline(*clock, startup_deadline), clock),
      w);
  auto signal_addresses = co_await std::move(signal_addresses_stage);
  record_host_dns_resolve(ctx.diag, host_dns, signal_addresses);
  if (!signal_addresses) co_return Result(tl::unexpect, signal_addresses.error());
  auto signal_connect = [](std::string url, std::vector<grpc_transport::Endpoint> addresses,
                           grpc_transport::SharedProtector protector, encryption::PrivateKey key,
                           ss::ClientSettings settings, grpc_transport::ChannelSettings channel)
      -> asio::awaitable<Expected<std::shared_ptr<ss::Client>>> {
    auto connecting = ss::Client::connect_resolved(std::move(url), std::move(addresses),
                                                   std::move(protector), std::move(key),
                                                   std::move(settings), std::move(channel));
    auto client = co_await std::move(connecting);
    if (!client) {
      co_return Expected<std::shared_ptr<ss::Client>>(tl::unexpect,
                                                      error::Transient{client.error().redacted()});
    }
    co_return std::move(*client);
  };
  ss::ClientSettings signal_settings;
  signal_settings.clock = clock;
  auto signal_stage = await_control_stage<std::shared_ptr<ss::Client>>(
      *clock, startup_deadline,
      signal_connect(*signal_url, tcp_endpoints(*signal_addresses), protector,
                     device_key(config.private_key), signal_settings, env.channel),
      w);
  auto signal = co_await std::move(signal_stage);
  if (!signal) co_return Result(tl::unexpect, signal.error());
  auto signal_client = std::move(*signal);
  const auto token = mgmt_pump::signal_token(mgmt_config);
  signal_client->set_auth_token(token ? std::optional<std::string_view>(*token) : std::nullopt);
  // Step 14: the shared UDP socket.
  const auto make_data_plane = env.data_plane ? env.data_plane : real_data_plane();
  auto data_plane = make_data_plane(ctx.platform, config.udp_bind);
  if (!data_plane) {
    co_return Result(tl::unexpect, error::Transient{"shared UDP preparation unavailable"});
  }
  if (auto prepared = data_plane->prepare_shared_udp(); !prepared) co_return prepared;
  const auto local = data_plane->shared_udp_local();
  // Step 15.
  if (auto current = ensure_startup_current(w.stop, w.stop_baseline, w.network, w.network_baseline);
      !current) {
    co_return current;
  }
  // Step 16: direct paths.
  const auto direct_budget = clock->now() + kWorkerBudget;
  auto resolve_direct = [](nm::OrvaneConfig& config, std::vector<IpAddr> dns, ProtectHook hook,
                           SocketAddr local, async::SteadyTime budget,
                           std::shared_ptr<async::Clock> clock)
      -> asio::awaitable<Expected<std::pair<std::vector<SocketAddr>, std::vector<TurnServerConfig>>>> {
    auto stun_lookup =
        resolve_stun_endpoints(config.stun_hosts, dns, hook, local, budget, clock);
    auto stun = co_await std::move(stun_lookup);
    auto turn_lookup = resolve_turn_servers(config.turn_servers, dns, hook, budget, clock);
    auto turn = co_await std::move(turn_lookup);
    co_return std::make_pair(std::move(stun), std::move(turn));
  };
  auto servers_stage = await_or_startup_change<std::pair<std::vector<SocketAddr>, std::vector<TurnServerConfig>>>(
          resolve_direct(mgmt_config, host_dns, hook, local, direct_budget, clock), w);
  auto servers = co_await std::move(servers_stage);
  if (!servers) co_return Result(tl::unexpect, servers.error());
  DirectGatherInputs gather{data_plane->shared_udp_fd(), local, servers->first,
                            platform_protect_hook(ctx.platform), direct_budget, clock};
  auto direct_worker = StartupWorker<DirectTransport>::spawn(
      "virarov-direct-startup",
      [gather](const CancelFlag& cancel) { return compose_direct_gather(gather, cancel); });
  if (!direct_worker) co_return Result(tl::unexpect, direct_worker.error());
  auto direct_stage = await_startup_worker(*direct_worker, w);
  auto direct = co_await std::move(direct_stage);
  if (!direct) co_return Result(tl::unexpect, direct.error());
  // Step 17: the home relay.
  auto device = device_key(config.private_key);
  const auto own_id = device.public_key().to_base64();
  const auto relay_budget = clock->now() + kWorkerBudget;
  auto resolve_relays = [](async::SteadyTime budget, std::vector<IpAddr> dns, ProtectHook hook,
                           std::optional<nm::RelayConfig> relay,
                           std::shared_ptr<async::Clock> clock)
      -> asio::awaitable<Expected<RelayResolution>> {
    auto lookup = resolve_management_relays(budget, std::move(dns), std::move(hook),
                                            std::move(relay), std::move(clock));
    co_return co_await std::move(lookup);
  };
  auto resolution_stage = await_or_startup_change<RelayResolution>(
      resolve_relays(relay_budget, host_dns, hook, mgmt_config.relay, clock), w);
  auto resolution = co_await std::move(resolution_stage);
  if (!resolution) co_return Result(tl::unexpect, resolution.error());
  auto relay_inputs = std::make_shared<RelayInputs>(
      RelayInputs{mgmt_config.relay, std::move(*resolution), own_id,
                  platform_protect_hook(ctx.platform), relay_budget, clock,
                  env.relay_serve ? env.relay_serve : serve_relay});
  auto relay_worker = StartupWorker<RelaySetup>::spawn(
      "virarov-relay-startup", [relay_inputs](const CancelFlag& cancel) {
        return compose_management_relay(std::move(*relay_inputs), cancel);
      });
  if (!relay_worker) co_return Result(tl::unexpect, relay_worker.error());
  auto relay_setup_stage = await_startup_worker(*relay_worker, w);
  auto relay_setup = co_await std::move(relay_setup_stage);
  if (!relay_setup) co_return Result(tl::unexpect, relay_setup.error());
  // Step 18: at least one transport.
  const bool relay_ok = relay_usable(relay_setup->adapter());
  if (!relay_ok && direct->host_candidates.empty() && !direct->srflx) {
    relay_setup->close_adapter();
    co_return Result(tl::unexpect,
                     error::Transient{"no viable host, server-reflexive, or relay transport"});
  }
  // Step 19.
  if (auto current = ensure_startup_current(w.stop, w.stop_baseline, w.network, w.network_baseline);
      !current) {
    co_return current;
  }
  // Step 20: the engine actor.
  auto [command_tx, command_rx] = async::channel<event::EngineCommand>(kChannelCapacity);
  auto dispatcher = std::make_shared<engine::PlatformDispatcher>(ctx.dispatcher);
  auto [engine_handle, actor_value] = engine::EngineActor::create(dispatcher, command_tx);
  auto actor = std::make_shared<engine::EngineActor>(std::move(actor_value));
  auto [hint_tx, hint_rx] = async::channel<SessionExit>(kUnbounded);
  actor->set_session_hint_sender(hint_tx);
  // Step 21: the control plane.
  control::LocalIdentity identity;
  identity.public_key = own_id;
  identity.private_key = config.private_key;
  identity.static_psk = config.pre_shared_key;
  if (relay_setup->adapter()) {
    if (auto address = relay_setup->adapter()->instance_address()) {
      identity.local_relay_address = *address;
    }
  }
  identity.local_relay_capable = relay_ok;
  identity.relay_endpoint = *SocketAddr::parse("127.0.0.1:1");
  identity.wg_listen_port = local.port;
  auto control_plane = std::make_unique<control::ControlPlane>(std::move(identity));
  control_plane->set_local_lazy_enabled(ctx.inputs.local_lazy_enabled);
  control_plane->seed_exit_node_routing_enabled(ctx.inputs.exit_node_routing_enabled);
  if (*selection) control_plane->set_selector(control::selector_from(**selection));
  control_plane->set_control_diag(ctx.diag);
  actor->set_control_plane(std::move(control_plane));
  actor->set_selection_store(config.selection_store);
  // Step 22: the I/O runtime.
  auto [outbound_tx, outbound_rx] = async::channel<SignalOutbound>(kChannelCapacity);
  IoRuntimeInputs io_inputs{own_id,
                            *direct,
                            std::move(servers->second),
                            relay_setup->accepted(),
                            outbound_tx,
                            config.private_key,
                            relay_setup->adapter(),
                            false};
  auto executor = co_await asio::this_coro::executor;
  auto io = data_plane->spawn_io(executor, engine_handle, std::move(command_rx),
                                 std::move(io_inputs));
  if (!io) co_return Result(tl::unexpect, io.error());
  relay_setup->disarm_adapter();
  if (auto subsystems = data_plane->take_engine_subsystems()) {
    actor->set_subsystems(std::move(subsystems));
  }
  if (auto source = data_plane->handshake_source()) actor->set_handshake_source(source);
  if (auto source = data_plane->ice_source()) actor->set_ice_source(source);
  if (auto source = data_plane->link_stats_source()) actor->set_link_stats_source(source);
  // The channel's only sender lives in the I/O runtime now.
  { auto drop = std::move(outbound_tx); }
  { auto drop = std::move(hint_tx); }
  { auto drop = std::move(command_tx); }
  // Step 23: the tasks.
  TaskAbortGuard guard;
  auto actor_body = env.actor_body ? env.actor_body(actor) : actor_task(actor);
  actor.reset();
  auto actor_join = async::spawn(executor, std::move(actor_body));
  guard.track(actor_join);
  auto [shutdown_tx, shutdown_rx] = async::watch(false);
  auto [event_tx, event_rx] = async::channel<ss::ClientEvent>(kChannelCapacity);
  auto signal_join = async::spawn(executor, signal_client->run(std::move(event_tx), shutdown_rx));
  guard.track(signal_join);
  auto inbound_join = async::spawn(
      executor, signal_pump::run_signal_client_event_pump(std::move(event_rx), engine_handle, ctx.diag));
  guard.track(inbound_join);
  auto outbound_join = async::spawn(
      executor, signal_pump::run_signal_outbound_pump(std::move(outbound_rx),
                                                      signal_pump::client_send_step(signal_client)));
  guard.track(outbound_join);
  std::optional<async::Task<Result>> mgmt_join;
  bool actor_ended = false, signal_ended = false, inbound_ended = false, mgmt_ended = false;

  // Steps 24-28, each producing the session result.
  Result session_result;
  auto finish = [&, &engine_handle = engine_handle,
                 &hint_rx = hint_rx]() -> asio::awaitable<Result> {
    // Step 24: the signalling stream.
    {
      auto stop = wait_for_stop(w.stop, w.stop_baseline);
      auto network = wait_for_network_change(w.network, w.network_baseline);
      auto connected = wait_signal_connected(*clock, startup_deadline,
                                             signal_client->subscribe_status());
      auto race = std::move(stop) || std::move(network) || std::move(connected) ||
                  actor_join.join() || signal_join.join() || inbound_join.join();
      auto won = co_await std::move(race);
      switch (won.index()) {
        case 0:
          if (!std::get<0>(won)) throw std::get<0>(won).error();
          co_return Result{};
        case 1:
          if (!std::get<1>(won)) throw std::get<1>(won).error();
          co_return Result(tl::unexpect, startup_reset_error());
        case 2:
          if (!std::get<2>(won)) co_return std::get<2>(won);
          break;
        case 3:
          actor_ended = true;
          co_return Result(tl::unexpect, actor_task_error(std::get<3>(won)));
        case 4:
          signal_ended = true;
          co_return Result(tl::unexpect, signal_task_error(std::get<4>(won)));
        default:
          inbound_ended = true;
          co_return Result(tl::unexpect, signal_event_task_error(std::get<5>(won)));
      }
      if (network_changed(w.stop, w.stop_baseline)) co_return Result{};
      if (network_changed(w.network, w.network_baseline)) {
        co_return Result(tl::unexpect, startup_reset_error());
      }
    }
    // Step 25: engine start.
    {
      auto handle = engine_handle;
      event::EngineEvent start = event::engine_event::Start{};
      auto sending = handle.send(std::move(start));
      auto stop = wait_for_stop(w.stop, w.stop_baseline);
      auto network = wait_for_network_change(w.network, w.network_baseline);
      auto race = std::move(sending) || std::move(stop) || std::move(network);
      auto won = co_await std::move(race);
      switch (won.index()) {
        case 0:
          if (!std::get<0>(won)) co_return std::get<0>(won);
          if (network_changed(w.stop, w.stop_baseline)) co_return Result{};
          if (network_changed(w.network, w.network_baseline)) {
            co_return Result(tl::unexpect, startup_reset_error());
          }
          break;
        case 1:
          co_return Result{};
        default:
          co_return Result(tl::unexpect, startup_reset_error());
      }
    }
    // Step 26.
    auto publishing = control.publish_engine(engine_handle);
    co_await std::move(publishing);
    if (network_changed(w.network, w.network_baseline)) {
      co_return Result(tl::unexpect, startup_reset_error());
    }
    // Step 27: the management pump, last.
    auto sync = std::move(*mgmt).into_sync(login_parameters);
    mgmt_join.emplace(async::spawn(
        executor, mgmt_pump::run_mgmt_sync_session_pump_with_platform(
                      mgmt_pump::sync_source(std::move(sync)), engine_handle, ctx.diag,
                      ctx.platform, mgmt_pump::signal_token_sink(signal_client))));
    guard.track(*mgmt_join);
    // Step 28: running; a stop is always seen first.
    auto stop = wait_for_stop(w.stop, w.stop_baseline);
    auto race = std::move(stop) || hint_rx.recv() || actor_join.join() || mgmt_join->join() ||
                signal_join.join() || inbound_join.join();
    auto won = co_await std::move(race);
    if (won.index() == 0 || network_changed(w.stop, w.stop_baseline)) {
      if (won.index() == 0 && !std::get<0>(won)) throw std::get<0>(won).error();
      co_return Result{};
    }
    switch (won.index()) {
      case 1:
        co_return Result(tl::unexpect, hint_error(std::move(std::get<1>(won))));
      case 2:
        actor_ended = true;
        co_return Result(tl::unexpect, actor_task_error(std::get<2>(won)));
      case 3:
        mgmt_ended = true;
        co_return Result(tl::unexpect, management_task_error(std::get<3>(won)));
      case 4:
        signal_ended = true;
        co_return Result(tl::unexpect, signal_task_error(std::get<4>(won)));
      default:
        inbound_ended = true;
        co_return Result(tl::unexpect, signal_event_task_error(std::get<5>(won)));
    }
  };
  try {
    session_result = co_await finish();
  } catch (const Error& gone) {
    // Fast teardown: a signal's sender is gone; every part is released by dropping it.
    { auto drop = std::move(mgmt_join); }
    co_return Result(tl::unexpect, gone);
  }

  // Step 29: the ordered clean-up.
  auto withdrawing = control.publish_engine(std::nullopt);
  co_await std::move(withdrawing);
  shutdown_tx.send(true);
  Result cleanup;
  if (!actor_ended) {
    auto stop_actor = [](engine::EngineHandle handle, async::Task<Result>& join)
        -> asio::awaitable<Result> {
      event::EngineEvent stop = event::engine_event::Stop{};
      auto stopping = handle.send(std::move(stop));
      auto stopped = co_await std::move(stopping);
      event::EngineEvent shutdown = event::engine_event::Shutdown{};
      auto shutting = handle.send(std::move(shutdown));
      auto shut = co_await std::move(shutting);
      handle.fail_pending_selections();
      auto joined = co_await join.join();
      auto ended = actor_cleanup_result(joined);
      if (!ended) co_return ended;
      if (!stopped) co_return stopped;
      co_return shut;
    };
    auto stopping = stop_actor(engine_handle, actor_join);
    auto bounding = async::with_timeout(*clock, env.actor_cleanup_limit, std::move(stopping));
    auto bounded = co_await std::move(bounding);
    if (!bounded) {
      actor_join.abort();
      auto discarded = co_await actor_join.join();
      (void)discarded;
      cleanup = merge_cleanup_results(cleanup, tl::unexpected(cleanup_deadline_error("engine actor")));
    } else {
      cleanup = merge_cleanup_results(cleanup, *bounded);
    }
  }
  co_await (*io)->shutdown();
  io->reset();
  if (mgmt_join && !mgmt_ended) {
    mgmt_join->abort();
    auto discarded = co_await mgmt_join->join();
    (void)discarded;
  }
  if (!signal_ended) {
    auto bounding = async::with_timeout(*clock, env.signal_cleanup_limit, signal_join.join());
    auto bounded = co_await std::move(bounding);
    if (!bounded) {
      signal_join.abort();
      auto discarded = co_await signal_join.join();
      (void)discarded;
      cleanup = merge_cleanup_results(cleanup, tl::unexpected(cleanup_deadline_error("signal")));
    } else {
      cleanup = merge_cleanup_results(cleanup, signal_cleanup_result(*bounded));
    }
  }
  if (!inbound_ended) {
    inbound_join.abort();
    auto discarded = co_await inbound_join.join();
    (void)discarded;
  }
  outbound_join.abort();
  {
    auto discarded = co_await outbound_join.join();
    (void)discarded;
  }
  if (ctx.cleanup_failed) *ctx.cleanup_failed = !cleanup.has_value();
  guard.disarm();
  co_return merge_session_result(std::move(session_result), std::move(cleanup));
}

}  // namespace orvane::virarov::session
