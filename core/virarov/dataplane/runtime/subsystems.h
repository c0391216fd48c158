// The data plane's part of the engine lifecycle and the owner of what outlives single commands
// in a generation (the "handles" record), with the socket-protect hooks of every kind of socket
// the data plane opens, the generation-checked tunnel configuration and the shared socket's
// rebinding after a network change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/virarov/dataplane/filter/filter_authority.h"
#include "core/virarov/dataplane/runtime/handles.h"
#include "core/virarov/dataplane/tun/tun_inbound.h"
#include "core/virarov/dataplane/udp/protect_audit.h"
#include "core/virarov/engine/lifecycle/stages.h"
#include "core/virarov/model/events/error.h"
#include "core/virarov/model/platform/platform.h"

namespace orvane::virarov::dataplane::runtime {

using SharedUdp = std::shared_ptr<peer::socket::SharedUdpSocket>;

enum class TunnelApplyOutcome : std::uint8_t { Applied, Superseded };

class TunnelReconfigurer {
 public:
  TunnelReconfigurer(std::shared_ptr<model::platform::Platform> platform,
                     std::shared_ptr<HandlesLock> handles)
      : platform_(std::move(platform)), handles_(std::move(handles)) {}

  // A new generation for one configuration attempt; stops the process when exhausted.
  std::uint64_t reserve();
  // From now on every result in flight is superseded.
  void invalidate();
  // Runs the platform's configuration (it may block: call it on a blocking worker), adopts the
  // returned descriptor and starts its reader with `sender` when given. A stale result closes
  // its descriptor and installs nothing.
  tl::expected<TunnelApplyOutcome, model::error::Error> apply_reserved(
      const model::platform::TunnelConfig& config,
      std::optional<tun::unix::TunInboundSender> sender, std::uint64_t reserved);
  // reserve + apply_reserved; superseded is the error "tunnel configuration superseded".
  tl::expected<void, model::error::Error> apply(const model::platform::TunnelConfig& config,
                                                std::optional<tun::unix::TunInboundSender> sender);

 private:
  std::shared_ptr<model::platform::Platform> platform_;
  std::shared_ptr<HandlesLock> handles_;
};

class UdpRebinder {
 public:
  UdpRebinder(net::SocketAddress bind, ProtectHook protect, std::shared_ptr<HandlesLock> handles)
      : bind_(bind), protect_(std::move(protect)), handles_(std::move(handles)) {}
  // A new protected socket in place of the old one; on failure the old one stays.
  tl::expected<SharedUdp, model::error::Error> rebind();

 private:
  net::SocketAddress bind_;
  ProtectHook protect_;
  std::shared_ptr<HandlesLock> handles_;
};

class DataPlaneSubsystems final : public engine::lifecycle::EngineSubsystems {
 public:
  DataPlaneSubsystems(std::shared_ptr<model::platform::Platform> platform, net::SocketAddress bind);
  // Every hook made afterwards protects through `hook` instead of the platform.
  DataPlaneSubsystems with_protect(ProtectHook hook) &&;
  DataPlaneSubsystems(DataPlaneSubsystems&&) = default;

  ProtectHook effective_protect() const;
  ProtectHook protect_hook() const;
  ProtectHook turn_datagram_protect_hook() const;
  ProtectHook turn_stream_protect_hook() const;
  ProtectHook dns_forwarder_protect_hook() const;
  ProtectHook dns_forwarder_tcp_protect_hook() const;

  tl::expected<SharedUdp, model::error::Error> prepare_shared_udp();
  UdpRebinder udp_rebinder() const;
  TunnelReconfigurer reconfigurer() const { return {platform_, handles_}; }
  tl::expected<void, model::error::Error> reconfigure_tunnel(
      const model::platform::TunnelConfig& config);

  boost::asio::awaitable<engine::lifecycle::Result> start_stage(
      engine::lifecycle::StartStage stage) override;
  boost::asio::awaitable<engine::lifecycle::Result> stop_stage(
      engine::lifecycle::StopStage stage) override;
  // The same steps without a coroutine frame.
  engine::lifecycle::Result run_start_stage(engine::lifecycle::StartStage stage);
  engine::lifecycle::Result run_stop_stage(engine::lifecycle::StopStage stage);

  const net::SocketAddress& bind() const { return bind_; }
  const std::shared_ptr<model::platform::Platform>& platform() const { return platform_; }
  const std::shared_ptr<protect_audit::SocketProtectAudit>& audit() const { return audit_; }
  const std::shared_ptr<HandlesLock>& handles() const { return handles_; }
  // The generation's packet filter: the engine handle observes events into it, the packet paths
  // read it.
  const std::shared_ptr<policy_filter::FilterAuthority>& filter_authority() const {
    return filter_authority_;
  }

 private:
  ProtectHook hook(protect_audit::SocketClass c) const;

  net::SocketAddress bind_;
  std::shared_ptr<model::platform::Platform> platform_;
  std::shared_ptr<protect_audit::SocketProtectAudit> audit_;
  std::shared_ptr<HandlesLock> handles_;
  std::optional<ProtectHook> protect_override_;
  std::shared_ptr<policy_filter::FilterAuthority> filter_authority_ =
      std::make_shared<policy_filter::FilterAuthority>();
};

}  // namespace orvane::virarov::dataplane::runtime
