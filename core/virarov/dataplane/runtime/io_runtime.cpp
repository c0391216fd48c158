/*
 * `spawn` uses up its inputs to build the shared state, then starts the data-plane thread and
 * after it the command pump, giving each its ends of the TUN and STUN channels. The returned
 * handle ends them either by awaiting in `shutdown` or by blocking in its destructor. `shutdown`
 * empties each member it takes over, so the destructor that follows finds nothing left to end.
 */
#include "core/virarov/dataplane/runtime/io_runtime.h"

#include <thread>
#include <tuple>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/core_runtime.h"

namespace orvane::virarov::dataplane::runtime {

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
  // The unnamed parts and STUN receiver are gone once the starter has run; only the command
  // receiver lives on, inside the task.
  return
      [](const boost::asio::any_io_executor& executor, CommandPumpParts, CommandReceiver commands,
         StunReceiver) { return async::spawn(executor, drain(std::move(commands))); };
}

tl::expected<std::unique_ptr<IoRuntimeHandle>, model::error::Error> EngineIoRuntime::spawn(
    const boost::asio::any_io_executor& executor, engine::EngineHandle engine,
    CommandReceiver commands, DataPlaneSubsystems& subsystems) && {
  // Checked before any channel, thread or task exists, so a refusal leaves nothing to undo. A
  // generation without a relay adapter passes.
  if (relay_adapter && !relay_adapter->protect_hook())
    return tl::unexpected(model::error::Error(model::error::Transient{kUnprotectedRelay}));
  auto [tun_tx, tun_rx] = tun::unix::tun_inbound_channel(tun::unix::kTunInboundCapacity);
  auto [stun_tx, stun_rx] = async::channel<StunDatagram>(kStunChannelCapacity);

  DataPlaneShared shared(subsystems.handles(), relay_adapter, private_key, engine,
                         subsystems.filter_authority()->filter(),
                         subsystems.dns_forwarder_protect_hook());
  shared.set_dns_forwarder_tcp_protect(subsystems.dns_forwarder_tcp_protect_hook());
  // The TURN registry and the DNS components go in before `shared` is copied to the loop, which
  // uses both from its first pass.
  shared.replace_turn(std::make_shared<peer::turn::TurnRegistry>(
      std::move(turn_servers), subsystems.turn_datagram_protect_hook(),
      subsystems.turn_stream_protect_hook()));
  if (tunnel_dns_factory) tunnel_dns = tunnel_dns_factory(shared);
  if (tunnel_dns) shared.set_tunnel_dns(std::move(tunnel_dns));

  auto loop = DataPlaneLoop::spawn(shared, std::move(tun_rx), std::move(stun_tx));
  // The pump has not started yet, so this failure leaves no task behind.
  if (!loop) return tl::unexpected(loop.error());

  // Filled by position: the order must follow the fields of `CommandPumpParts`. `shared` and
  // `relay_adapter` are copied, not moved, because the handle below still needs them for its end.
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

boost::asio::awaitable<tl::expected<void, async::JoinError>> IoRuntimeHandle::pump_ended() {
  if (pump_) {
    auto joining = pump_->join();
    co_return co_await std::move(joining);
  }
  // A timer set to the clock's last instant does not fire in practice, so a caller racing this
  // against other events never sees a missing pump as one that ended.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
  co_return tl::expected<void, async::JoinError>{};
}

boost::asio::awaitable<void> IoRuntimeHandle::shutdown() {
  // Taking the task out first means a later `shutdown` or the destructor does not abort it again.
  // The join then makes sure the pump has finished before TURN starts to close.
  if (auto pump = std::exchange(pump_, std::nullopt)) {
    pump->abort();
    (void)co_await pump->join();
  }
  std::shared_ptr<DataPlaneLoop> loop;
  if (data_plane_) {
    shared_.turn().close_all();
    // A registry that is already drained skips the loop; otherwise it is checked about every 5 ms,
    // so at most some 200 times within the 1 s limit.
    const auto deadline = std::chrono::steady_clock::now() + kTurnDrainLimit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!shared_.turn().is_drained() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(kTurnDrainStep);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // `DataPlaneLoop` can only be moved; behind a shared pointer, the closure below can hold it
    // and still be copied.
    loop = std::make_shared<DataPlaneLoop>(std::move(*data_plane_));
    // A moved-from optional still counts as engaged, so without this reset the destructor would
    // drain TURN a second time.
    data_plane_.reset();
  }
  auto relay = std::exchange(relay_, nullptr);
  if (!loop && !relay) co_return;
  // The thread's join and the relays' close (which joins their workers) both block: neither
  // runs on a core worker. Named before the wait: g++ 12 may destroy a temporary inside co_await
  // twice.
  auto end = [loop, relay] {
    if (loop) loop->stop();
    if (relay) relay->close();
  };
  auto ended = orvane::runtime::spawn_blocking(std::move(end));
  co_await std::move(ended);
}

namespace {

// The synchronous end's blocking part: TURN's drain (up to a second), the thread's stop and join,
// and the relays' close, in that order.
void end_blocking(DataPlaneShared& shared, std::optional<DataPlaneLoop>& data_plane,
                  DataPlaneShared::RelayAdapter& relay) {
  if (data_plane) {
    shared.turn().close_all();
    const auto deadline = std::chrono::steady_clock::now() + kTurnDrainLimit;
    while (!shared.turn().is_drained() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kTurnDrainStep);
    // Destroying the loop stops and joins its thread, so it no longer polls the relay when the
    // relay closes below.
    data_plane.reset();
  }
  if (auto adapter = std::exchange(relay, nullptr)) adapter->port().close();
}

}  // namespace

IoRuntimeHandle::~Handle() {
  // Only asks the task to end; unlike `shutdown`, nothing here waits for it.
  if (auto pump = std::exchange(pump_, std::nullopt)) pump->abort();
  if (!data_plane_ && !relay_) return;
  // Reached on a core worker (a generation torn down without its orderly end), the waits would
  // hold one of the runtime's few workers for up to a second: they go to the blocking pool.
  if (orvane::runtime::current_thread_kind() == orvane::runtime::ThreadKind::Worker) {
    // The tuple carries its own copy of the shared state, so the work can outlive this handle.
    // Holding it by shared pointer also keeps the loop and the relay within reach here if the pool
    // refuses the closure.
    auto parts = std::make_shared<
        std::tuple<DataPlaneShared, std::optional<DataPlaneLoop>, DataPlaneShared::RelayAdapter>>(
        shared_, std::move(data_plane_), std::move(relay_));
    data_plane_.reset();
    if (orvane::runtime::blocking_pool().try_spawn([parts] {
          auto& [shared, data_plane, relay] = *parts;
          end_blocking(shared, data_plane, relay);
        })) {
      return;
    }
    // The pool refused: end here rather than leave the thread running.
    data_plane_ = std::move(std::get<1>(*parts));
    relay_ = std::move(std::get<2>(*parts));
  }
  // Reached directly on threads other than core workers, and on a worker only after the pool's
  // refusal, with the parts moved back into the members.
  end_blocking(shared_, data_plane_, relay_);
}

}  // namespace orvane::virarov::dataplane::runtime
