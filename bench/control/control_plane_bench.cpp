// The control plane at organisation scale: 1,000 peers, 5,000 routes (1,000 of them domain
// routes) and 10,000 resolved names. The baseline is a deep copy of the same MapInput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/virarov/control/control_plane.h"

namespace {

using namespace orvane::virarov;
using control::ControlPlane;

// Starting at 1000 keeps the keys one width, "peer-1000" to "peer-1999" for the 1,000 peers, so
// text order and number order agree.
std::string key(int i) { return "peer-" + std::to_string(1000 + i); }

// Everything but the serial is a function of the loop indexes, so two calls with the same serial
// give equal maps. The benchmarks lean on that to apply a map again unchanged or with one known
// edit.
model::netmap::MapInput big_map(std::uint64_t serial) {
  model::netmap::MapInput m;
  m.serial = serial;
  m.local_peer = model::netmap::LocalPeerInput{"100.64.0.5/10", "", "me.corp.example", true, false};
  m.no_firewall_rules = true;
  m.dns = model::netmap::DnsInput{
      {model::netmap::NameServerGroupInput{
          {{model::netmap::NameServerProtocol::udp(), "10.0.0.53", 53}}, {"corp.example"}}},
      {},
      true};
  for (int i = 0; i < 1000; ++i) {
    m.peers.push_back(
        {key(i),
         {"100.64." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) + "/32"},
         "p" + std::to_string(i) + ".corp.example",
         "1.0",
         model::platform::PeerManagementPresence::Online});
  }
  for (int i = 0; i < 4000; ++i) {
    // Two routing peers per network: HA groups of two.
    m.routes.push_back({"r" + std::to_string(i),
                        "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24",
                        key(i % 1000), "net" + std::to_string(i / 2)});
  }
  // Domain routes carry no prefix, only a wildcard, and each has one peer: "*.d7.example" belongs
  // to key(7). They must stay behind the 4,000 prefix routes, because build_loaded erases the
  // first 4,000 and the changed-map benchmark edits only indexes below 4,000.
  for (int i = 0; i < 1000; ++i) {
    m.routes.push_back({"d" + std::to_string(i), "", key(i), "dom" + std::to_string(i),
                        {"*.d" + std::to_string(i) + ".example"}, 3});
  }
  return m;
}

std::unique_ptr<ControlPlane> fresh() {
  control::LocalIdentity id;
  id.public_key = "me";
  // Lazy peers are parked and still own their routes: the map is live without negotiation.
  auto cp = std::make_unique<ControlPlane>(std::move(id), "1", std::nullopt);
  std::uint64_t n = 0;
  // A counter in place of real randomness yields 300, 600, 900 and so on, so repeated runs see the
  // same sequence. The lambda owns its copy of n, and mutable lets it advance that copy.
  cp->set_random([n]() mutable { return 300 * ++n; });
  return cp;
}

// Built once and copied for each benchmark. The names are resolved while the map holds only its
// domain routes (each resolution re-derives everything, so this keeps the set-up short); the
// full map then keeps every name, since no owner changes.
std::unique_ptr<ControlPlane> build_loaded() {
  auto cp = fresh();
  auto domains_only = big_map(1);
  // Drops the 4,000 prefix routes, which big_map places first, and leaves the 1,000 domain routes.
  domains_only.routes.erase(domains_only.routes.begin(), domains_only.routes.begin() + 4000);
  cp->apply_map(domains_only);
  for (int i = 0; i < 10000; ++i) {
    // Each domain gets ten names: h7, h1007 up to h9007 all fall under d7.example, and the signal
    // names key(7), the peer of that domain's route.
    const int d = i % 1000;
    model::event::ResolvedDomainSignal s;
    s.domain = "h" + std::to_string(i) + ".d" + std::to_string(d) + ".example";
    s.peer = key(d);
    // Read afresh for each name, so the signal carries the generation current at that moment even
    // if an earlier resolution moved it on.
    s.generation = cp->binding_generation();
    // Addresses repeat every 4,000 names: h0, h4000 and h8000 all hold 10.200.0.0. As 4,000 is a
    // multiple of 1,000, names that share an address also share a peer.
    s.ips = {stun::IpAddress::v4({10, 200, static_cast<std::uint8_t>(i % 4000 / 250),
                                  static_cast<std::uint8_t>(i % 250)})};
    cp->resolve_domain(s);
  }
  cp->apply_map(big_map(1));
  // The figures mean nothing unless all 10,000 names survived the switch to the full map, so a
  // wrong count ends the process before anything is timed. Unlike an assert, this check stays in
  // release builds.
  if (cp->resolved_store().domain_count() != 10000) std::abort();
  return cp;
}

// The prototype is built on the first call and is never handed out. Callers change their own copy,
// so one benchmark's maps, metrics and expiries don't reach the next.
std::unique_ptr<ControlPlane> loaded() {
  static const std::unique_ptr<ControlPlane> prototype = build_loaded();
  return std::make_unique<ControlPlane>(*prototype);
}

void BM_MapInputDeepCopyBaseline(benchmark::State& state) {
  const auto m = big_map(1);
  for (auto _ : state) {
    auto copy = m;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_MapInputDeepCopyBaseline)->Unit(benchmark::kMillisecond);

// Each iteration needs a plane that has seen no map, so one is built, and the input copied, while
// the clock is stopped. The plane is also destroyed inside a pause, which keeps its teardown out
// of the figure.
void BM_ApplyFirstMap(benchmark::State& state) {
  const auto m = big_map(1);
  for (auto _ : state) {
    state.PauseTiming();
    auto cp = fresh();
    auto input = m;
    state.ResumeTiming();
    auto out = cp->apply_map(std::move(input));
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    cp.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyFirstMap)->Unit(benchmark::kMillisecond);

void BM_ApplyChangedMapWithResolvedNames(benchmark::State& state) {
  auto cp = loaded();
  // The loaded plane last took serial 1, so new maps start at 2 and rise by one per iteration.
  std::uint64_t serial = 2;
  auto m = big_map(serial);
  for (auto _ : state) {
    state.PauseTiming();
    auto input = m;
    input.serial = serial++;
    // The serial has already moved on here: the first pass sends serial 2 and sets the metric of
    // route 3 to 3. As m itself is never edited, the next map puts route 3 back and changes route
    // 4, so from the second pass on, successive maps differ in two routes.
    input.routes[serial % 4000].metric = static_cast<std::int64_t>(serial);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cp->apply_map(std::move(input)));
  }
}
BENCHMARK(BM_ApplyChangedMapWithResolvedNames)->Unit(benchmark::kMillisecond);

void BM_ApplySameMapAgainWithResolvedNames(benchmark::State& state) {
  auto cp = loaded();
  // The same serial and content as the map that build_loaded applied last, so every iteration
  // offers the plane what it already holds.
  const auto m = big_map(1);
  for (auto _ : state) {
    state.PauseTiming();
    auto input = m;
    state.ResumeTiming();
    benchmark::DoNotOptimize(cp->apply_map(std::move(input)));
  }
}
BENCHMARK(BM_ApplySameMapAgainWithResolvedNames)->Unit(benchmark::kMillisecond);

void BM_MetricsTickWithResolvedNames(benchmark::State& state) {
  auto cp = loaded();
  std::unordered_map<std::string, model::platform::PeerIceStats> stats;
  // All 1,000 peers report the same 20 ms, and the table is not changed between ticks, so after
  // the first one the plane keeps seeing equal numbers.
  for (int i = 0; i < 1000; ++i) stats[key(i)].last_rtt_ms = 20;
  for (auto _ : state) benchmark::DoNotOptimize(cp->update_router_metrics(stats));
}
BENCHMARK(BM_MetricsTickWithResolvedNames)->Unit(benchmark::kMillisecond);

void BM_ResolveOneNameWithResolvedNames(benchmark::State& state) {
  auto cp = loaded();
  int i = 0;
  for (auto _ : state) {
    model::event::ResolvedDomainSignal s;
    s.domain = "h" + std::to_string(i % 10000) + ".d" + std::to_string(i % 1000) + ".example";
    s.peer = key(i % 1000);
    s.generation = cp->binding_generation();
    s.ips = {stun::IpAddress::v4({10, 200, 1, static_cast<std::uint8_t>(i % 250)})};
    ++i;
    benchmark::DoNotOptimize(cp->resolve_domain(s));
  }
}
BENCHMARK(BM_ResolveOneNameWithResolvedNames)->Unit(benchmark::kMillisecond);

// The engine's tick with 10,000 names held: nothing used, and 1,000 of their addresses used.
void BM_ExpireTickWithResolvedNames(benchmark::State& state) {
  auto cp = loaded();
  std::vector<stun::IpAddress> used;
  for (int i = 0; i < state.range(0); ++i) {
    used.push_back(stun::IpAddress::v4({10, 200, static_cast<std::uint8_t>(i % 4000 / 250),
                                        static_cast<std::uint8_t>(i % 250)}));
  }
  std::sort(used.begin(), used.end());
  for (auto _ : state) benchmark::DoNotOptimize(cp->expire_resolved(used));
}
BENCHMARK(BM_ExpireTickWithResolvedNames)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
