// Publishing 1,000 peers: the actor's handling of one NotifyPeers (the copy for the platform,
// enriched from the handshake, ICE and link sources, handed to the dispatcher; the command sent
// to the pump) beside a plain copy of the same list.
#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/virarov/engine/actor/engine_actor.h"
#include "lib/log/log.h"

namespace {

using namespace orvane::virarov;
using Clock = std::chrono::steady_clock;

constexpr int kPeers = 1'000;

// The offset keeps the suffix at six digits, so all keys have one length, too long for the usual
// short-string storage: copying a key allocates.
std::string peer_key(int i) {
  return "cGVlci1rZXktMDAwMDAwMDAwMDAwMDAwMDAw" + std::to_string(100000 + i);
}

std::vector<model::platform::PeerInfo> peers() {
  std::vector<model::platform::PeerInfo> out;
  for (int i = 0; i < kPeers; ++i) {
    model::platform::PeerInfo p;
    p.public_key = peer_key(i);
    p.ip = "100.64." + std::to_string(i >> 8) + "." + std::to_string(i & 255);
    p.fqdn = "peer-" + std::to_string(i) + ".corp.example";
    p.connection_status = "Connected";
    p.management_presence = model::platform::PeerManagementPresence::Online;
    p.routed_networks = {"172.16." + std::to_string(i & 255) + ".0/24"};
    p.active_transport = model::platform::ActiveTransport::Ice;
    out.push_back(std::move(p));
  }
  return out;
}

// Sources that know every peer, as a busy data plane would.
class AllPeers final : public model::platform::PeerHandshakeSource,
                       public model::platform::PeerIceSource,
                       public model::platform::PeerLinkStatsSource {
 public:
  std::unordered_map<std::string, std::uint64_t> last_handshake_at_ms(
      model::platform::PeerIds ids) override {
    std::unordered_map<std::string, std::uint64_t> out;
    for (const auto& id : ids) out.emplace(id, 1700000000000);
    return out;
  }
  std::unordered_map<std::string, model::platform::PeerIceStats> ice_stats(
      model::platform::PeerIds ids) override {
    // Built once per call and copied for each id, so the two address parses don't grow with the
    // number of peers.
    model::platform::PeerIceStats s;
    s.local_candidate = model::platform::IceCandidateKind::Host;
    s.remote_candidate = model::platform::IceCandidateKind::ServerReflexive;
    s.local_endpoint = *stun::SocketAddress::parse("198.18.0.1:51820");
    s.remote_endpoint = *stun::SocketAddress::parse("198.19.0.1:41641");
    s.last_rtt_ms = 12;
    std::unordered_map<std::string, model::platform::PeerIceStats> out;
    for (const auto& id : ids) out.emplace(id, s);
    return out;
  }
  std::unordered_map<std::string, model::platform::PeerLinkStats> link_stats(
      model::platform::PeerIds ids) override {
    std::unordered_map<std::string, model::platform::PeerLinkStats> out;
    for (const auto& id : ids) out.emplace(id, model::platform::PeerLinkStats{1000, 2000});
    return out;
  }
};

// Every callback returns at once, so the host adds next to nothing to the measured time.
class QuietHost final : public model::platform::Platform {
 public:
  bool protect_socket(std::int32_t) override { return true; }
  tl::expected<std::int32_t, model::platform::PlatformError> configure_tunnel(
      const model::platform::TunnelConfig&) override {
    // A plain value, not tl::unexpected, so the caller sees success with descriptor -1.
    return -1;
  }
  void on_policy_verified() override {}
  void on_state_change(model::platform::SessionState) override {}
  void on_peers_update(const std::vector<model::platform::PeerInfo>&) override {}
  void on_networks_update(const std::vector<model::platform::NetworkInfo>&) override {}
};

void BM_PublishPeers(benchmark::State& state) {
  logging::set_level(logging::Level::Off);  // a busy host queue would warn on every drop
  // No other thread runs this context: its handlers run only inside the poll below, on the
  // benchmark's thread.
  boost::asio::io_context io;
  // Handed to the dispatcher by address, so it is declared first and destroyed after it.
  engine::CallbackScheduler scheduler;
  auto [dispatcher, lease] = engine::PlatformDispatcher::spawn(
      io.get_executor(), std::make_shared<QuietHost>(), {&scheduler, {}});
  auto [commands_tx, commands] = async::channel<model::event::EngineCommand>(256);
  auto [handle, actor] = engine::EngineActor::create(
      std::make_shared<engine::PlatformDispatcher>(std::move(dispatcher)), std::move(commands_tx));
  // Arg 0: no statistic sources, so only the copy and the hand-over are left.
  if (state.range(0) != 0) {
    // One object serves all three interfaces; BM_SourcesAlone times the same three calls by
    // themselves.
    auto sources = std::make_shared<AllPeers>();
    actor.set_handshake_source(sources);
    actor.set_ice_source(sources);
    actor.set_link_stats_source(sources);
  }
  const auto list = peers();

  for (auto _ : state) {
    model::event::ControlPlaneOutcome outcome;
    // This copy of the list is made before the clock starts, so the figure holds only the copies
    // made while the outcome is handled.
    outcome.commands.push_back(model::event::engine_command::NotifyPeers{list});
    const auto start = Clock::now();
    // The coroutine may do its work here or in the poll, so the clock spans both. Being detached,
    // it drops any exception: a failure would show only as an odd timing.
    boost::asio::co_spawn(io, actor.emit_control_outcome(std::move(outcome)),
                          boost::asio::detached);
    io.poll();
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Takes seconds and is what UseManualTime at the registration reports; draining the command
    // and destroying the outcome stay outside it.
    state.SetIterationTime(elapsed);
    (void)commands.try_recv();
  }
  // Makes the rate one of peers, not of publications: 10 iterations count as 10,000 items.
  state.SetItemsProcessed(state.iterations() * kPeers);
}

// What the three fake sources themselves cost per snapshot, to tell them from the actor's share.
void BM_SourcesAlone(benchmark::State& state) {
  // The ids are gathered before the loop, so only the lookups and the freeing of their maps are
  // timed.
  const auto list = peers();
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.public_key);
  AllPeers sources;
  for (auto _ : state) {
    auto a = sources.last_handshake_at_ms(ids);
    auto b = sources.ice_stats(ids);
    auto c = sources.link_stats(ids);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
  }
}

void BM_CopyPeersBaseline(benchmark::State& state) {
  const auto list = peers();
  for (auto _ : state) {
    // The copy dies at the end of each iteration, so this baseline includes freeing the list as
    // well as copying it.
    auto copy = list;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * kPeers);
}

// Arg 1 installs the sources and Arg 0 leaves them out. The difference between the two, less
// BM_SourcesAlone, is roughly the actor's own cost of merging the statistics.
BENCHMARK(BM_PublishPeers)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_SourcesAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyPeersBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines the program's main, which runs the benchmarks registered above; a second one linked into
// the same binary would clash.
BENCHMARK_MAIN();
