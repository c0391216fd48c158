/*
 * Backs a generation with a real shared UDP socket and the engine's IO runtime. The subsystems are
 * created with the plane, lent to spawn_io and finally given away by take_engine_subsystems, so
 * the socket and the IO must be set up before that handover. The peer sources share one state
 * object that exists only once spawn_io has succeeded.
 */
#include "core/virarov/session/real_data_plane.h"

#include <utility>

#include "core/virarov/dataplane/dns/runtime/dataplane_dns.h"

namespace orvane::virarov::session {
namespace {

namespace asio = boost::asio;
namespace rt = dataplane::runtime;

// Owns the runtime handle; an empty handle means the runtime has been shut down, which makes a
// later shutdown do nothing.
class RealIo final : public GenerationIo {
 public:
  explicit RealIo(std::unique_ptr<rt::IoRuntimeHandle> handle) : handle_(std::move(handle)) {}
  asio::awaitable<void> shutdown() override {
    if (!handle_) co_return;
    auto stopping = handle_->shutdown();
    co_await std::move(stopping);
    // Released only after the awaited shutdown has finished, because that work belongs to the
    // handle.
    handle_.reset();
  }
  asio::awaitable<tl::expected<void, async::JoinError>> pump_ended() override {
    // Once the handle is gone, the qualified call picks the base class's answer without virtual
    // dispatch.
    auto ending = handle_ ? handle_->pump_ended() : GenerationIo::pump_ended();
    co_return co_await std::move(ending);
  }

 private:
  std::unique_ptr<rt::IoRuntimeHandle> handle_;
};

class RealDataPlane final : public GenerationDataPlane {
 public:
  RealDataPlane(std::shared_ptr<model::platform::Platform> platform, SocketAddr bind,
                RealDataPlaneOptions options)
      : subsystems_(std::make_unique<rt::DataPlaneSubsystems>(std::move(platform), bind)),
        options_(std::move(options)) {}

  tl::expected<void, model::error::Error> prepare_shared_udp() override {
    if (!subsystems_) {
      return tl::unexpected(
          model::error::Error(model::error::Transient{"protected shared UDP preparation failed"}));
    }
    auto socket = subsystems_->prepare_shared_udp();
    // On failure udp_ keeps its former value, so after a failed first attempt shared_udp_fd still
    // gives -1.
    if (!socket) return tl::unexpected(socket.error());
    udp_ = std::move(*socket);
    return {};
  }
  // The descriptor and local address are meaningful only between a successful preparation and the
  // handover of the subsystems; outside that span callers get -1 and a default address.
  int shared_udp_fd() const override { return udp_ ? udp_->fd() : -1; }
  SocketAddr shared_udp_local() const override { return udp_ ? udp_->local_addr() : SocketAddr{}; }

  std::unique_ptr<engine::lifecycle::EngineSubsystems> take_engine_subsystems() override {
    // The engine's stop stages close the socket through the subsystems: drop the borrowed copy.
    udp_.reset();
    // The move leaves subsystems_ null, which is the mark the other methods test for "already
    // taken". A second call returns null.
    return std::move(subsystems_);
  }

  tl::expected<std::unique_ptr<GenerationIo>, model::error::Error> spawn_io(
      const asio::any_io_executor& executor, engine::EngineHandle engine,
      async::Receiver<model::event::EngineCommand> commands, IoRuntimeInputs inputs) override {
    if (!subsystems_) {
      return tl::unexpected(
          model::error::Error(model::error::Transient{"data plane subsystems already taken"}));
    }
    rt::EngineIoRuntime runtime;
    runtime.local_id = std::move(inputs.local_id);
    runtime.host_candidates = std::move(inputs.direct.host_candidates);
    if (inputs.direct.srflx) {
      runtime.srflx =
          peer::socket::MappedAddress{inputs.direct.srflx->mapped, inputs.direct.srflx->base};
    }
    runtime.turn_servers = std::move(inputs.turn_servers);
    runtime.authorized_relays = std::move(inputs.authorized_relays);
    runtime.signal_tx = std::move(inputs.signal_tx);
    runtime.private_key = std::move(inputs.private_key);
    runtime.relay_adapter = std::move(inputs.relay_adapter);
    runtime.force_relay = inputs.force_relay;
    runtime.pump = options_.pump;
    // With the option off the factory stays unset. The lambda captures nothing and receives the
    // shared state as an argument, so it can be set before that state exists.
    if (options_.tunnel_dns) {
      runtime.tunnel_dns_factory = [](const rt::DataPlaneShared& shared) {
        return std::shared_ptr<rt::TunnelDns>(dataplane::DataPlaneDns::make(shared));
      };
    }
    // The subsystems are passed by reference and stay owned here. The engine handle and the
    // command receiver are moved in, so a failed spawn uses them up and a new attempt needs fresh
    // ones.
    auto spawned =
        std::move(runtime).spawn(executor, std::move(engine), std::move(commands), *subsystems_);
    if (!spawned) return tl::unexpected(spawned.error());
    // Taken before the handle moves into RealIo on the next line. Shared ownership lets a source
    // returned below outlive both this plane and the RealIo.
    shared_ = std::make_shared<rt::DataPlaneShared>((*spawned)->shared());
    return std::make_unique<RealIo>(std::move(*spawned));
  }

  // Null until spawn_io succeeds, as are the other two sources, so callers should fetch them
  // afterwards.
  std::shared_ptr<model::platform::PeerHandshakeSource> handshake_source() override {
    return shared_;
  }
  std::shared_ptr<model::platform::PeerIceSource> ice_source() override { return shared_; }
  std::shared_ptr<model::platform::PeerLinkStatsSource> link_stats_source() override {
    return shared_;
  }
  std::shared_ptr<model::event::AuthorityObserver> filter_authority() override {
    // Must be fetched before the handover, after which it is null.
    return subsystems_ ? subsystems_->filter_authority() : nullptr;
  }

 private:
  std::unique_ptr<rt::DataPlaneSubsystems> subsystems_;
  RealDataPlaneOptions options_;
  rt::SharedUdp udp_;
  std::shared_ptr<rt::DataPlaneShared> shared_;
};

}  // namespace

DataPlaneFactory real_data_plane(RealDataPlaneOptions options) {
  return [options = std::move(options)](std::shared_ptr<model::platform::Platform> platform,
                                        SocketAddr bind) -> std::unique_ptr<GenerationDataPlane> {
    // The options are copied, not moved, so the factory can be called again and give each plane
    // the same settings.
    return std::make_unique<RealDataPlane>(std::move(platform), bind, options);
  };
}

}  // namespace orvane::virarov::session
