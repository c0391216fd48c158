/*
 * Opens, replaces and closes the tunnel device and the shared UDP socket as the engine moves
 * through its start and stop stages. Both live in one locked handles object, which the subsystems
 * share with the reconfigurer and the UDP rebinder. A tunnel change first reserves a generation
 * number, then asks the platform for a descriptor without the lock, and installs the device only
 * if that number is still the newest and no stop has come between. Devices and sockets being
 * replaced or closed are moved out under the lock and let go after it.
 */
#include "core/virarov/dataplane/runtime/subsystems.h"

#include <limits>

#include "core/virarov/dataplane/udp/udp_data_driver.h"

namespace orvane::virarov::dataplane::runtime {

using engine::lifecycle::StartStage;
using engine::lifecycle::StopStage;
using protect_audit::SocketClass;

namespace {

bool current(const DataPlaneHandles& h, std::uint64_t reserved) {
  return !h.invalidated && h.generation == reserved;
}

std::uint64_t advance_generation(DataPlaneHandles& h) {
  // A wrap to 0 would bring old numbers round again, and a stale reservation could then pass as
  // current.
  if (h.generation == std::numeric_limits<std::uint64_t>::max())
    engine::fatal("tunnel generation exhausted");
  return ++h.generation;
}

model::error::Error transient(std::string text) {
  return model::error::Transient{std::move(text)};
}

}  // namespace

std::uint64_t TunnelReconfigurer::reserve() {
  return advance_generation(*lock_or_die(*handles_));
}

void TunnelReconfigurer::invalidate() {
  lock_or_die(*handles_)->invalidated = true;
}

// Superseded is a normal outcome here, not an error. With 5 reserved, a second reserve makes the
// generation 6, so the call holding 5 gives up at whichever check comes next.
tl::expected<TunnelApplyOutcome, model::error::Error> TunnelReconfigurer::apply_reserved(
    const model::platform::TunnelConfig& config, std::optional<tun::unix::TunInboundSender> sender,
    std::uint64_t reserved) {
  if (!current(*lock_or_die(*handles_), reserved)) return TunnelApplyOutcome::Superseded;
  auto fd = platform_->configure_tunnel(config);
  std::optional<tun::unix::TunDevice> previous;
  {
    auto handles = lock_or_die(*handles_);
    // The lock was free during the platform call, so a newer reservation or a stop may have come
    // in. This check precedes the one for a failed descriptor, so an outdated call reports
    // Superseded even when the platform failed; a descriptor it did get is closed here.
    if (!current(*handles, reserved)) {
      if (fd) tun::unix::close_raw_on_failure(*fd);
      return TunnelApplyOutcome::Superseded;
    }
    if (!fd)
      return tl::unexpected(model::error::Error(model::error::Platform{std::move(fd.error())}));
    auto device = tun::unix::TunDevice::adopt(*fd);
    if (!device) {
      tun::unix::close_raw_on_failure(*fd);
      return tl::unexpected(transient("tun adopt failed: " + tun::unix::to_string(device.error())));
    }
    if (sender) {
      if (auto started = device->start_reader(std::move(*sender)); !started)
        return tl::unexpected(
            transient("tun reader start failed: " + tun::unix::to_string(started.error())));
    }
    // Reached only once the device is adopted and any reader runs, so an earlier failure leaves
    // the recorded configuration and the old device in place.
    handles->set_config(config);
    previous = std::move(handles->tun);
    handles->tun.emplace(std::move(*device));
  }
  if (previous) previous->shutdown();
  return TunnelApplyOutcome::Applied;
}

tl::expected<void, model::error::Error> TunnelReconfigurer::apply(
    const model::platform::TunnelConfig& config,
    std::optional<tun::unix::TunInboundSender> sender) {
  // Taking a new number makes every earlier reservation stale, so the latest caller wins.
  const auto outcome = apply_reserved(config, std::move(sender), reserve());
  if (!outcome) return tl::unexpected(outcome.error());
  if (*outcome == TunnelApplyOutcome::Superseded)
    return tl::unexpected(transient("tunnel configuration superseded"));
  return {};
}

tl::expected<SharedUdp, model::error::Error> UdpRebinder::rebind() {
  auto bound = udp::UdpDataDriver::bind(bind_, protect_);
  if (!bound)
    return tl::unexpected(
        transient("network-change UDP rebind failed: " + udp::to_string(bound.error())));
  // Declared outside the locked block so that this reference to the old socket is dropped after
  // the lock is released. A failed bind returns earlier and leaves the old socket in use.
  SharedUdp previous;
  {
    auto handles = lock_or_die(*handles_);
    previous = std::exchange(handles->udp, bound->socket());
  }
  return bound->socket();
}

DataPlaneSubsystems::DataPlaneSubsystems(std::shared_ptr<model::platform::Platform> platform,
                                         net::SocketAddress bind)
    : bind_(bind),
      platform_(std::move(platform)),
      audit_(std::make_shared<protect_audit::SocketProtectAudit>()),
      handles_(make_handles()) {}

// Call this before taking any hook or rebinder: they copy the hook in force at that moment.
DataPlaneSubsystems DataPlaneSubsystems::with_protect(ProtectHook hook) && {
  protect_override_ = std::move(hook);
  return std::move(*this);
}

ProtectHook DataPlaneSubsystems::effective_protect() const {
  if (protect_override_) return *protect_override_;
  // A weak reference keeps stored hooks from prolonging the platform's life; once it is gone, the
  // hook returns false.
  std::weak_ptr<model::platform::Platform> platform = platform_;
  return [platform](int fd) {
    const auto p = platform.lock();
    return p && p->protect_socket(fd);
  };
}

// The audit wraps an override as well as the platform's own hook.
ProtectHook DataPlaneSubsystems::hook(SocketClass c) const {
  return protect_audit::SocketProtectAudit::wrap_hook(audit_, c, effective_protect());
}
ProtectHook DataPlaneSubsystems::protect_hook() const {
  return hook(SocketClass::IceSharedUdp);
}
ProtectHook DataPlaneSubsystems::turn_datagram_protect_hook() const {
  return hook(SocketClass::IceTurnAlloc);
}
ProtectHook DataPlaneSubsystems::turn_stream_protect_hook() const {
  return hook(SocketClass::IceTurnStream);
}
ProtectHook DataPlaneSubsystems::dns_forwarder_protect_hook() const {
  return hook(SocketClass::DnsForwarderUdp);
}
ProtectHook DataPlaneSubsystems::dns_forwarder_tcp_protect_hook() const {
  return hook(SocketClass::DnsForwarderTcp);
}

tl::expected<SharedUdp, model::error::Error> DataPlaneSubsystems::prepare_shared_udp() {
  // Held across the bind, so two preparations never bind two sockets.
  auto handles = lock_or_die(*handles_);
  if (handles->udp) return handles->udp;
  auto bound = udp::UdpDataDriver::bind(bind_, protect_hook());
  if (!bound) return tl::unexpected(transient("protected shared UDP preparation failed"));
  handles->udp = bound->socket();
  return handles->udp;
}

UdpRebinder DataPlaneSubsystems::udp_rebinder() const {
  return {bind_, protect_hook(), handles_};
}

tl::expected<void, model::error::Error> DataPlaneSubsystems::reconfigure_tunnel(
    const model::platform::TunnelConfig& config) {
  return reconfigurer().apply(config, std::nullopt);
}

engine::lifecycle::Result DataPlaneSubsystems::run_start_stage(StartStage stage) {
  std::optional<model::platform::TunnelConfig> recorded;
  {
    auto handles = lock_or_die(*handles_);
    handles->start_log.push_back(stage);
    if (stage == StartStage::CreateWgInterface) {
      // Clearing the invalidated flag alone would revive a reservation made before the stop. If
      // that one held 4, the generation is now 5, and the apply below reserves 6.
      advance_generation(*handles);
      handles->invalidated = false;
      recorded = handles->config;
    }
  }
  if (stage == StartStage::CreateWgInterface) {
    // With no configuration recorded yet, the stage succeeds without a device.
    if (!recorded) return {};
    return reconfigurer().apply(*recorded, std::nullopt);
  }
  if (stage == StartStage::WgInterfaceUp) {
    if (!prepare_shared_udp())
      return tl::unexpected(model::error::Error(model::error::Lifecycle{
          std::string(engine::lifecycle::name(stage)), "protected shared UDP preparation failed"}));
  }
  return {};
}

engine::lifecycle::Result DataPlaneSubsystems::run_stop_stage(StopStage stage) {
  // Runs at every stop stage, not just the closing one, so a tunnel change still in progress
  // cannot install a device during the stop. Applies stay superseded until the next
  // CreateWgInterface stage.
  reconfigurer().invalidate();
  std::optional<tun::unix::TunDevice> device;
  SharedUdp socket;
  {
    auto handles = lock_or_die(*handles_);
    handles->stop_log.push_back(stage);
    if (stage == StopStage::CloseResources) {
      device = std::move(handles->tun);
      // A moved-from optional still counts as holding a value, so it is emptied explicitly.
      handles->tun.reset();
      socket = std::move(handles->udp);
    }
  }
  if (device) device->shutdown();
  socket.reset();
  return {};
}

boost::asio::awaitable<engine::lifecycle::Result> DataPlaneSubsystems::start_stage(
    StartStage stage) {
  co_return run_start_stage(stage);
}

boost::asio::awaitable<engine::lifecycle::Result> DataPlaneSubsystems::stop_stage(StopStage stage) {
  co_return run_stop_stage(stage);
}

}  // namespace orvane::virarov::dataplane::runtime
