// The engine tick's refresh of the published peer snapshot with 1,000 peers (3 of them with a
// tunnel): the tick when no statistic moved (the sources are asked and their answers compared)
// and when one did (the snapshot is enriched and published again), beside the publication a path
// change makes, measured in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/virarov/engine/actor/engine_actor.h"
#include "lib/async/runtime.h"

namespace {

using namespace orvane::virarov;
using namespace orvane::virarov::engine;
namespace cmd = model::event::engine_command;
namespace ev = model::event::engine_event;

constexpr int kPeers = 1000;
// Must not exceed kPeers: the first kTunnels keys are the ones with statistics, and the snapshot
// marks those same peers as connected.
constexpr int kTunnels = 3;

// The index makes each key unique, and the same function names a peer in the snapshot and in the
// sources, which is how the two match up.
std::string key(int i) { return "peer-key-" + std::to_string(i) + "-aaaaaaaaaaaaaaaaaaaaaaaaaaaa="; }

// A host that drops every report: the bench measures the engine's side.
class QuietHost final : public model::platform::Platform {
 public:
  bool protect_socket(std::int32_t) override { return true; }
  tl::expected<std::int32_t, model::platform::PlatformError> configure_tunnel(
      const model::platform::TunnelConfig&) override {
    // Reports success carrying -1, so no real descriptor ever exists.
    return -1;
  }
  void on_policy_verified() override {}
  void on_state_change(model::platform::SessionState) override {}
  void on_peers_update(const std::vector<model::platform::PeerInfo>&) override {}
  void on_networks_update(const std::vector<model::platform::NetworkInfo>&) override {}
};

// Answers as the data plane does: only the peers with a tunnel.
class Sources final : public model::platform::PeerHandshakeSource,
                      public model::platform::PeerIceSource,
                      public model::platform::PeerLinkStatsSource {
 public:
  // Walks the requested ids and copies those it knows. A peer without a tunnel is absent from the
  // answer instead of having a zero value; the two methods below work the same way.
  std::unordered_map<std::string, std::uint64_t> last_handshake_at_ms(
      model::platform::PeerIds ids) override {
    std::unordered_map<std::string, std::uint64_t> out;
    for (const auto& id : ids)
      if (auto it = handshakes.find(id); it != handshakes.end()) out.emplace(id, it->second);
    return out;
  }
  std::unordered_map<std::string, model::platform::PeerIceStats> ice_stats(
      model::platform::PeerIds ids) override {
    std::unordered_map<std::string, model::platform::PeerIceStats> out;
    for (const auto& id : ids)
      if (auto it = ice.find(id); it != ice.end()) out.emplace(id, it->second);
    return out;
  }
  std::unordered_map<std::string, model::platform::PeerLinkStats> link_stats(
      model::platform::PeerIds ids) override {
    std::unordered_map<std::string, model::platform::PeerLinkStats> out;
    for (const auto& id : ids)
      if (auto it = links.find(id); it != links.end()) out.emplace(id, it->second);
    return out;
  }
  // The benches change these maps directly between ticks. That is how a statistic moves, while
  // untouched maps give equal answers each time.
  std::unordered_map<std::string, std::uint64_t> handshakes;
  std::unordered_map<std::string, model::platform::PeerIceStats> ice;
  std::unordered_map<std::string, model::platform::PeerLinkStats> links;
};

struct Rig {
  // Fills the sources and the snapshot first, then creates the actor, attaches one Sources object
  // in all three roles, and publishes once so that ticks have a peer list to refresh.
  Rig() {
    for (int i = 0; i < kTunnels; ++i) {
      sources->handshakes[key(i)] = 1700000000000;
      model::platform::PeerIceStats stats;
      stats.local_endpoint = *stun::SocketAddress::parse("198.18.0.1:51820");
      stats.remote_endpoint = *stun::SocketAddress::parse("198.18.0.2:51820");
      stats.last_rtt_ms = 2;
      sources->ice[key(i)] = stats;
      sources->links[key(i)] = model::platform::PeerLinkStats{1000, 1000};
    }
    for (int i = 0; i < kPeers; ++i) {
      model::platform::PeerInfo p;
      p.public_key = key(i);
      p.ip = "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250);
      p.fqdn = "peer-" + std::to_string(i) + ".corp.example";
      p.connection_status = i < kTunnels ? "Connected" : "Idle";
      snapshot.push_back(std::move(p));
    }
    auto [d, task] = PlatformDispatcher::spawn_with_cache(runtime.executor(), host, {},
                                                          {&scheduler, {}});
    auto [h, a] = EngineActor::create(std::make_shared<PlatformDispatcher>(std::move(d)),
                                      std::nullopt);
    // The task returned with the dispatcher is kept in the rig, as are the handle and the actor,
    // so they live through the whole measurement.
    lease.emplace(std::move(task));
    handle.emplace(std::move(h));
    actor.emplace(std::move(a));
    actor->set_handshake_source(sources);
    actor->set_ice_source(sources);
    actor->set_link_stats_source(sources);
    publish();
  }
  // Sends the full list through the actor and waits for completion, so the timed call covers the
  // whole emission. The outcome is moved away, so a new one is built for each call, while the
  // snapshot stays for the next.
  void publish() {
    model::event::ControlPlaneOutcome outcome;
    outcome.commands.push_back(cmd::NotifyPeers{snapshot});
    (void)runtime.block_on(actor->emit_control_outcome(std::move(outcome)));
  }
  // Delivers the engine timer event directly and waits for its handling, so ticks happen when the
  // bench asks rather than by the clock.
  void tick() {
    (void)runtime.block_on(
        actor->handle_event(ev::Timer{model::event::TimerTick(model::event::timer::Engine{})}));
  }

  // Declared first and so destroyed last, after the actor, handle and task that were created with
  // it or with the scheduler.
  async::Runtime runtime{"status-bench", 1};
  CallbackScheduler scheduler{1};
  std::shared_ptr<QuietHost> host = std::make_shared<QuietHost>();
  std::shared_ptr<Sources> sources = std::make_shared<Sources>();
  std::vector<model::platform::PeerInfo> snapshot;
  std::optional<async::Task<void>> lease;
  std::optional<EngineHandle> handle;
  std::optional<EngineActor> actor;
};

void BM_PathChangePublication(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.publish();
}
BENCHMARK(BM_PathChangePublication)->Unit(benchmark::kMicrosecond);

void BM_TickNothingMoved(benchmark::State& state) {
  // Nothing writes to the sources after construction, so each tick receives the same statistics as
  // the one before.
  Rig rig;
  for (auto _ : state) rig.tick();
}
BENCHMARK(BM_TickNothingMoved)->Unit(benchmark::kMicrosecond);

void BM_TickBytesMoved(benchmark::State& state) {
  Rig rig;
  std::uint64_t bytes = 1000;
  for (auto _ : state) {
    // Starts from the 1000 bytes the rig stored, so the first tick sees 2500 and each later one
    // 1500 more. One changed peer out of 1,000 is enough to make every tick find a difference.
    bytes += 1500;
    rig.sources->links[key(0)] = model::platform::PeerLinkStats{bytes, bytes};
    rig.tick();
  }
}
BENCHMARK(BM_TickBytesMoved)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
