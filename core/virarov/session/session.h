// One connectivity session per device profile: its configuration and login material, the shared
// control handle, and its runs. A run is a loop of generations; a generation is one connected
// attempt from management-name resolution to its ordered clean-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/grpc_transport/grpc_channel.h"
#include "core/mgmt_client/login.h"
#include "core/virarov/engine/dispatcher/platform_dispatcher.h"
#include "core/virarov/engine/handle/engine_handle.h"
#include "core/virarov/engine/lifecycle/stages.h"
#include "core/virarov/model/events/engine_command.h"
#include "core/virarov/model/platform/platform.h"
#include "core/virarov/model/selection_store/selection_store.h"
#include "core/virarov/model/turn_uri/turn_server_config.h"
#include "core/virarov/session/conversions.h"
#include "core/virarov/session/exit_policy.h"
#include "core/virarov/session/session_control.h"
#include "core/virarov/session/startup.h"
#include "lib/async/channel.h"
#include "lib/async/task.h"
#include "lib/secret/secret.h"

namespace orvane::virarov::session {

struct ConnectedSessionConfig {
  std::string management_url;
  secret::Array<32> private_key;
  SocketAddr udp_bind;
  std::optional<secret::Array<32>> pre_shared_key;
  std::shared_ptr<model::selection_store::SelectionStore> selection_store;
};
// Every field but the key presence is "[redacted]" or "<store>".
std::string log_form(const ConnectedSessionConfig& value);

struct SessionAuth {
  secret::String setup_key;
  secret::String jwt_token;
  std::string public_ssh_key_bytes;
  std::vector<std::string> dns_labels;
  mgmt_client::login::LoginParameters login_parameters() const;
};
std::string log_form(const SessionAuth& value);

struct NextRunInputs {
  ConnectedSessionConfig config;
  bool local_lazy_enabled = false;
  bool exit_node_routing_enabled = false;
};

// What the data plane takes from a generation to build its I/O runtime.
struct IoRuntimeInputs {
  std::string local_id;
  DirectTransport direct;
  std::vector<model::TurnServerConfig> turn_servers;
  std::set<std::string> authorized_relays;
  async::Sender<dataplane::SignalOutbound> signal_tx;
  secret::Array<32> private_key;
  std::shared_ptr<peer::relay_mgr::RelayManagerAdapter> relay_adapter;
  bool force_relay = false;
};

// A generation's running data plane. Destroying it without shutdown ends it the same way, only
// without waiting asynchronously.
class GenerationIo {
 public:
  virtual ~GenerationIo() = default;
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Completes when the command pump's task has ended, with how it ended; never for a data plane
  // without one.
  virtual boost::asio::awaitable<tl::expected<void, async::JoinError>> pump_ended();
};

// A generation's data plane as the session drives it: the shared UDP socket before the engine
// starts, the subsystems and statistic sources the engine actor takes, and the I/O runtime.
class GenerationDataPlane {
 public:
  virtual ~GenerationDataPlane() = default;
  // The socket stays the data plane's; the start-up worker only borrows it.
  virtual tl::expected<void, model::error::Error> prepare_shared_udp() = 0;
  virtual int shared_udp_fd() const = 0;
  virtual SocketAddr shared_udp_local() const = 0;
  virtual std::unique_ptr<engine::lifecycle::EngineSubsystems> take_engine_subsystems() = 0;
  // Starts the command pump on `executor`, the generation's runtime.
  virtual tl::expected<std::unique_ptr<GenerationIo>, model::error::Error> spawn_io(
      const boost::asio::any_io_executor& executor, engine::EngineHandle engine,
      async::Receiver<model::event::EngineCommand> commands, IoRuntimeInputs inputs) = 0;
  virtual std::shared_ptr<model::platform::PeerHandshakeSource> handshake_source() {
    return nullptr;
  }
  virtual std::shared_ptr<model::platform::PeerIceSource> ice_source() { return nullptr; }
  virtual std::shared_ptr<model::platform::PeerLinkStatsSource> link_stats_source() {
    return nullptr;
  }
  // What keeps the data plane's packet filter in step with the engine's events; none when the
  // data plane has no filter.
  virtual std::shared_ptr<model::event::AuthorityObserver> filter_authority() { return nullptr; }
};
using DataPlaneFactory = std::function<std::unique_ptr<GenerationDataPlane>(
    std::shared_ptr<model::platform::Platform> platform, SocketAddr bind)>;

// What a session runs on; tests and benches replace parts.
struct SessionEnvironment {
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
  DataPlaneFactory data_plane;  // the real data plane when empty
  grpc_transport::ChannelSettings channel;
  RandomSource random;  // the tenant-block jitter; the system's when empty
  engine::DispatcherOptions dispatcher;
  // Relay manager start-up; the real manager when empty.
  decltype(RelayInputs::serve) relay_serve;
  std::chrono::nanoseconds actor_cleanup_limit = std::chrono::seconds(5);
  std::chrono::nanoseconds signal_cleanup_limit = std::chrono::seconds(5);
  std::chrono::nanoseconds terminal_limit = std::chrono::seconds(5);
  // Test seam: changes each rendezvous message before it is sent (the kit's misbehaving device).
  std::function<void(signal_client::proto::Negotiation&)> outbound_signal_edit;
  // Test seam: runs the engine actor's task body in place of the real actor.
  std::function<boost::asio::awaitable<Result>(std::shared_ptr<void> actor)> actor_body;
};

class Session;

// One generation's body; the loop awaits it once per generation. Tests may script it.
struct GenerationContext {
  NextRunInputs inputs;
  SessionAuth auth;
  std::shared_ptr<model::platform::Platform> platform;
  SessionControl control;
  engine::PlatformDispatcher dispatcher;
  control::ControlDiagCell diag;
  std::uint64_t stop_baseline = 0;
  bool* cleanup_failed = nullptr;
  const SessionEnvironment* env = nullptr;
};
using GenerationBody = std::function<boost::asio::awaitable<Result>(GenerationContext)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> new_with_platform_cache(
      ConnectedSessionConfig config, SessionAuth auth,
      std::shared_ptr<model::platform::Platform> platform,
      model::platform::PlatformCacheHooks hooks, SessionEnvironment env = {});

  SessionControl control() const { return control_; }
  void set_local_lazy_enabled_for_next_run(bool enabled) { lazy_seed_.store(enabled); }
  tl::expected<void, model::error::Error> set_exit_node_routing_enabled_for_next_run(bool enabled);
  NextRunInputs next_run_inputs() const;

  // Claims the run now; the returned work runs the generations until a stop or a terminal exit.
  // The claim is released when the work ends or is dropped.
  static tl::expected<boost::asio::awaitable<Result>, model::error::Error> run_owned(
      std::shared_ptr<Session> session);

  // The generation body; the real connected generation unless replaced (tests).
  void set_generation_body(GenerationBody body) { generation_ = std::move(body); }
  const SessionEnvironment& environment() const { return env_; }

 private:
  Session(ConnectedSessionConfig config, SessionAuth auth,
          std::shared_ptr<model::platform::Platform> platform,
          model::platform::PlatformCacheHooks hooks, SessionEnvironment env);
  boost::asio::awaitable<Result> run_claimed(const SessionRunGuard& guard);

  ConnectedSessionConfig config_;
  SessionAuth auth_;
  SessionBackoff backoff_;
  std::shared_ptr<model::platform::Platform> platform_;
  model::platform::PlatformCacheHooks hooks_;
  SessionControl control_;
  std::atomic<bool> lazy_seed_{false};
  std::atomic<bool> exit_node_seed_{false};
  SessionEnvironment env_;
  GenerationBody generation_;
};

// The connected generation.
boost::asio::awaitable<Result> run_connected_session_inner(GenerationContext context);

}  // namespace orvane::virarov::session
