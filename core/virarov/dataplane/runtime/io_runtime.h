// One generation's data plane, wired from what the session hands over: the packet and STUN
// channels, the shared state with its TURN registry, the data-plane thread and the command pump.
// Its end runs in a fixed order: the pump first, then TURN allocations drain (at most 1 s) while
// the thread can still send, then the thread stops, and last the relay connections close.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/virarov/dataplane/runtime/loop.h"
#include "core/virarov/dataplane/runtime/shared.h"
#include "core/virarov/dataplane/runtime/subsystems.h"
#include "core/virarov/model/events/engine_command.h"
#include "core/virarov/model/turn_uri/turn_server_config.h"
#include "core/virarov/peer/socket/shared_udp_socket.h"
#include "lib/async/task.h"

namespace orvane::virarov::dataplane::runtime {

inline constexpr std::chrono::seconds kTurnDrainLimit{1};
inline constexpr std::chrono::milliseconds kTurnDrainStep{5};
inline constexpr const char* kUnprotectedRelay =
    "relay manager has no socket-protect hook; refusing to wire an unprotected relay into the "
    "data plane (use serve_protected)";

using CommandReceiver = async::Receiver<model::event::EngineCommand>;
using StunReceiver = async::Receiver<StunDatagram>;

// Everything the command pump is built from.
struct CommandPumpParts {
  tun::unix::TunInboundSender tun_tx;
  std::string local_id;
  std::vector<net::SocketAddress> host_candidates;
  std::optional<peer::socket::MappedAddress> srflx;
  TunnelReconfigurer reconfigurer;
  UdpRebinder rebinder;
  engine::EngineHandle engine;
  DataPlaneShared shared;
  ProtectHook protect;
  std::set<std::string> authorized_relays;
  std::any signal_tx;
  DataPlaneShared::RelayAdapter relay_adapter;
  bool force_relay = false;
};

// Starts the command pump's task on `executor`; the task ends when the command channel closes.
using CommandPumpStarter = std::function<async::Task<void>(
    const boost::asio::any_io_executor& executor, CommandPumpParts parts, CommandReceiver commands,
    StunReceiver stun)>;

// A pump that only drains the command channel (each command dropped with a debug event), for
// generations built before a real pump is installed.
CommandPumpStarter draining_command_pump();

struct EngineIoRuntime {
  std::string local_id;
  std::vector<net::SocketAddress> host_candidates;
  std::optional<peer::socket::MappedAddress> srflx;
  std::vector<model::TurnServerConfig> turn_servers;
  std::set<std::string> authorized_relays;
  // The sending side of the rendezvous pump's bounded SignalOutbound channel; only the command
  // pump reads it.
  std::any signal_tx;
  wg::PrivateKey private_key;
  DataPlaneShared::RelayAdapter relay_adapter;
  bool force_relay = false;
  // Where the command pump starts; the draining pump when empty.
  CommandPumpStarter pump;
  // The tunnel DNS components, or none: every DNS stage then passes packets on.
  std::shared_ptr<TunnelDns> tunnel_dns;
  // Builds the tunnel DNS components from the generation's shared state once it exists (its clock
  // among them); when set, it takes the place of `tunnel_dns`.
  std::function<std::shared_ptr<TunnelDns>(const DataPlaneShared&)> tunnel_dns_factory;

  class Handle;
  // Called from a task on `executor`; never blocks.
  tl::expected<std::unique_ptr<Handle>, model::error::Error> spawn(
      const boost::asio::any_io_executor& executor, engine::EngineHandle engine,
      CommandReceiver commands, DataPlaneSubsystems& subsystems) &&;
};

class EngineIoRuntime::Handle {
 public:
  Handle(DataPlaneShared shared, std::optional<async::Task<void>> pump,
         std::optional<DataPlaneLoop> loop, DataPlaneShared::RelayAdapter relay)
      : shared_(std::move(shared)),
        pump_(std::move(pump)),
        data_plane_(std::move(loop)),
        relay_(std::move(relay)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Synchronous, so the next generation never meets this one's socket or thread; on a core
  // worker (a generation dropped without its orderly end) the waiting part runs on the blocking
  // pool instead, since a worker must never sleep or join.
  ~Handle();

  // The orderly end: every wait is asynchronous and the thread's join runs on the blocking pool.
  boost::asio::awaitable<void> shutdown();

  DataPlaneShared& shared() { return shared_; }
  // Completes when the command pump's task has ended, with how it ended; never without one.
  boost::asio::awaitable<tl::expected<void, async::JoinError>> pump_ended();

 private:
  DataPlaneShared shared_;
  std::optional<async::Task<void>> pump_;
  std::optional<DataPlaneLoop> data_plane_;
  DataPlaneShared::RelayAdapter relay_;
};
using IoRuntimeHandle = EngineIoRuntime::Handle;

}  // namespace orvane::virarov::dataplane::runtime
