// One command pump over a real DataPlaneShared and the fake Platform, on a manual clock; the
// engine's queue, the virtual-interface channel and the signalling channel are the test's own.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/virarov/dataplane/dns/runtime/dataplane_dns.h"
#include "core/virarov/dataplane/pump/command_pump.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/async/manual_clock.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov::dataplane::pump_test {

using support::FakePlatform;
using namespace std::chrono_literals;
namespace ec = model::event::engine_command;
namespace ee = model::event::engine_event;
namespace dc = model::event::driver_command;
namespace dv = model::event::driver_event;

inline const auto kLoopback = *net::SocketAddress::parse("127.0.0.1:0");

// Socketpair answers whose far ends the test keeps, to see when a handed-out end was closed and
// to read what the data plane wrote to the virtual interface.
struct Pairs {
  FakePlatform::TunnelAnswer answer() {
    return {[this](FakePlatform&, const model::platform::TunnelConfig&)
                -> tl::expected<std::int32_t, model::platform::PlatformError> {
              int fds[2];
              if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
              std::lock_guard lock(mutex);
              far.push_back(fds[1]);
              return fds[0];
            },
            std::nullopt};
  }
  // False while the answer has not made its pair yet (a held call answers after its gate).
  bool closed(std::size_t i) {
    std::lock_guard lock(mutex);
    if (i >= far.size()) return false;
    char byte;
    return ::recv(far[i], &byte, 1, MSG_DONTWAIT) == 0;
  }
  // The next packet written to the newest device (its 4-byte family header cut), if any.
  std::optional<std::vector<std::uint8_t>> written() {
    std::lock_guard lock(mutex);
    if (far.empty()) return std::nullopt;
    std::vector<std::uint8_t> frame(65536);
    const auto n = ::recv(far.back(), frame.data(), frame.size(), MSG_DONTWAIT);
    if (n < 4) return std::nullopt;
    return std::vector<std::uint8_t>(frame.begin() + 4, frame.begin() + n);
  }
  ~Pairs() {
    for (int fd : far) ::close(fd);
  }
  std::mutex mutex;
  std::vector<int> far;
};

// The blocking pool of a rig: threads joined when the rig ends, so no worker outlives the test
// (a detached one could still log while the process exits).
struct Workers {
  std::function<void(std::function<void()>)> runner() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex);
      threads.emplace_back(std::move(job));
    };
  }
  ~Workers() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex);
      all.swap(threads);
    }
    for (auto& thread : all) thread.join();
  }
  std::mutex mutex;
  std::vector<std::thread> threads;
};

struct RigOptions {
  std::size_t engine_capacity = 256;
  std::shared_ptr<peer::relay_mgr::RelayManagerAdapter> relay;
  std::string local_id = "local";
  std::size_t signal_capacity = 4;
  bool tunnel_dns = false;
  std::set<std::string> authorized_relays = {"rels://relay.example:443"};
  std::function<void(std::function<void()>)> blocking;
  // The pump runs its blocking jobs on threads of its own instead of the rig's.
  bool own_threads = false;
};

struct PumpRig {
  explicit PumpRig(RigOptions options = {}) {
    auto [handle, rx] =
        engine::make_engine_handle(options.engine_capacity, subsystems.filter_authority());
    events.emplace(std::move(rx));
    auto [tun_tx, tun_rx] = tun::unix::tun_inbound_channel(16);
    tun_inbound.emplace(std::move(tun_rx));
    auto [signal_tx, signal_rx] = async::channel<SignalOutbound>(options.signal_capacity);
    signals.emplace(std::move(signal_rx));
    runtime::DataPlaneShared shared(
        subsystems.handles(), options.relay, peer::tunnel::generate_keypair().private_key, handle,
        subsystems.filter_authority()->filter(), peer::socket::noop_protect(), clock);
    if (options.tunnel_dns) shared.set_tunnel_dns(DataPlaneDns::make(shared));
    runtime::CommandPumpParts parts{std::move(tun_tx),
                                    options.local_id,
                                    {},
                                    std::nullopt,
                                    subsystems.reconfigurer(),
                                    subsystems.udp_rebinder(),
                                    handle,
                                    shared,
                                    peer::socket::noop_protect(),
                                    options.authorized_relays,
                                    std::any(SignalSender(std::move(signal_tx))),
                                    options.relay,
                                    false};
    auto blocking = options.blocking      ? options.blocking
                    : options.own_threads ? nullptr
                                          : workers.runner();
    pump = std::make_unique<CommandPump>(std::move(parts), CommandPumpOptions{clock, blocking, {}});
  }

  // Runs the pump's configuration source until the run in flight has been handled.
  void settle_one() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pump->poll_configuration()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
    pump->after_turn();
  }
  std::vector<model::event::EngineEvent> drain_events() {
    std::vector<model::event::EngineEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::uint64_t> configured_revisions() {
    std::vector<std::uint64_t> out;
    for (auto& e : drain_events())
      if (auto* c = e.get_if<ee::TunnelConfigured>()) out.push_back(c->revision);
    return out;
  }
  DataPlaneDns& dns() { return *dynamic_cast<DataPlaneDns*>(pump->shared().tunnel_dns()); }
  static model::event::EngineCommand configure(std::uint64_t revision, std::string address,
                                               std::vector<std::string> routes = {}) {
    return ec::ConfigureTunnel{
        revision, model::platform::TunnelConfig{
                      .address = std::move(address), .mtu = 1280, .routes = std::move(routes)}};
  }

  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  runtime::DataPlaneSubsystems subsystems{platform, kLoopback};
  Pairs pairs;
  std::optional<async::Receiver<model::event::EngineEvent>> events;
  std::optional<tun::unix::TunInboundReceiver> tun_inbound;
  std::optional<async::Receiver<SignalOutbound>> signals;
  std::unique_ptr<CommandPump> pump;
  // Last: joined first, while everything a worker touches still exists.
  Workers workers;
};

// A valid WireGuard public key in base64, as peer ids are.
inline std::string peer_key(std::uint8_t seed) {
  std::string out(43, 'A');
  out[0] = char('A' + seed % 26);
  return out + "=";
}

// The peer-driver events reaching the engine, as (peer, kind index) pairs.
inline std::vector<std::pair<std::string, std::size_t>> peer_events(
    const std::vector<model::event::EngineEvent>& events) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& e : events)
    if (const auto* w = e.get_if<ee::Worker>())
      if (const auto* pe = w->result.get_if<model::event::worker::PeerEvent>())
        out.emplace_back(pe->peer, pe->event.index());
  return out;
}

}  // namespace orvane::virarov::dataplane::pump_test
