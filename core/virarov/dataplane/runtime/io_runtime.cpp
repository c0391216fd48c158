#include "core/virarov/dataplane/runtime/io_runtime.h"

#include <thread>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client/runtime/core_runtime.h"

namespace orvane::virarov::io::runtime {

namespace {

boost::asio::awaitable<void> drain(CommandReceiver commands) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) co_return;
    spdlog::debug("engine command dropped: no command pump installed");
  }
}

}  // namespace

CommandPumpStarter draining_command_pump() {
  return
      [](const boost::asio::any_io_executor& executor, CommandPumpParts, CommandReceiver commands,
         StunReceiver) { return async::spawn(executor, drain(std::move(commands))); };
}

tl::expected<std::unique_ptr<IoRuntimeHandle>, error::Error> EngineIoRuntime::spawn(
    const boost::asio::any_io_executor& executor, engine::EngineHandle engine,
    CommandReceiver commands, DataPlaneSubsystems& subsystems) && {
  if (relay_adapter && !relay_adapter->protect_hook())
    return tl::unexpected(error::Error(error::Transient{kUnprotectedRelay}));
  auto [tun_tx, tun_rx] = tun::unix::tun_inbound_channel(tun::unix::kTunInboundCapacity);
  auto [stun_tx, stun_rx] = async::channel<StunDatagram>(kStunChannelCapacity);

  DataPlaneShared shared(subsystems.handles(), relay_adapter, private_key, engine,
                         subsystems.dns_forwarder_protect_hook());
  shared.set_dns_forwarder_tcp_protect(subsystems.dns_forwarder_tcp_protect_hook());
  shared.replace_turn(std::make_shared<TurnRegistry>(std::move(turn_servers),
                                                     subsystems.turn_datagram_protect_hook(),
                                                     subsystems.turn_stream_protect_hook()));
  if (tunnel_dns_factory) tunnel_dns = tunnel_dns_factory(shared);
  if (tunnel_dns) shared.set_tunnel_dns(std::move(tunnel_dns));

  auto loop = DataPlaneLoop::spawn(shared, std::move(tun_rx), std::move(stun_tx));
  if (!loop) return tl::unexpected(loop.error());

  CommandPumpParts parts{std::move(tun_tx),
                         std::move(local_id),
                         std::move(host_candidates),
                         std::move(srflx),
                         subsystems.reconfigurer(),
                         subsystems.udp_rebinder(),
                         engine,
                         shared,
                         subsystems.protect_hook(),
                         std::move(authorized_relays),
                         std::move(signal_tx),
                         relay_adapter,
                         force_relay};
  const auto start = pump ? pump : draining_command_pump();
  auto task = start(executor, std::move(parts), std::move(commands), std::move(stun_rx));
  return std::make_unique<IoRuntimeHandle>(std::move(shared), std::move(task), std::move(*loop),
                                           std::move(relay_adapter));
}

boost::asio::awaitable<void> IoRuntimeHandle::shutdown() {
  if (auto pump = std::exchange(pump_, std::nullopt)) {
    pump->abort();
    (void)co_await pump->join();
  }
  if (data_plane_) {
    shared_.turn().close_all();
    const auto deadline = std::chrono::steady_clock::now() + kTurnDrainLimit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!shared_.turn().is_drained() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(kTurnDrainStep);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto loop = std::make_shared<DataPlaneLoop>(std::move(*data_plane_));
    data_plane_.reset();
    // Named before the wait: g++ 12 may destroy a temporary inside co_await twice.
    auto join = [loop] { loop->stop(); };
    auto stopped = orvane::runtime::spawn_blocking(std::move(join));
    co_await std::move(stopped);
  }
  if (auto relay = std::exchange(relay_, nullptr)) relay->close();
}

IoRuntimeHandle::~Handle() {
  if (auto pump = std::exchange(pump_, std::nullopt)) pump->abort();
  if (data_plane_) {
    shared_.turn().close_all();
    const auto deadline = std::chrono::steady_clock::now() + kTurnDrainLimit;
    while (!shared_.turn().is_drained() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kTurnDrainStep);
    data_plane_.reset();
  }
  if (auto relay = std::exchange(relay_, nullptr)) relay->port().close();
}

}  // namespace orvane::virarov::io::runtime
