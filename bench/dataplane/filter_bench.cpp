// The packet filter's per-packet check with many peers: a packet to a peer's own address beside
// one to an address reached through a peer's route (an exit node's, 0.0.0.0/0), which must also
// make sure no other peer owns that address.
#include <benchmark/benchmark.h>

#include <string>

#include "core/virarov/dataplane/filter/policy_filter.h"
#include "tests/core/virarov/dataplane/support/packets.h"

namespace {

using namespace orvane::virarov;
using namespace orvane::virarov::dataplane::policy_filter;
namespace pk = orvane::test::packets;
using namespace std::chrono_literals;

constexpr const char* kLocal = "100.64.0.1";

PolicyFilter filter_with(int peers) {
  PolicyFilter f;
  model::netmap::CompiledPolicy policy;
  policy.local_address = pk::ip(kLocal);
  policy.rules.push_back({model::netmap::RuleDirection::Outbound,
                          model::netmap::RuleVerdict::Accept,
                          model::netmap::RuleProtocol::Tcp,
                          model::netmap::PortRange{443, 443},
                          {}});
  f.policy = policy;
  PrefixMap addresses;
  for (int i = 0; i < peers; ++i) {
    addresses["peer-" + std::to_string(i)] = {"100.64." + std::to_string(1 + i / 250) + "." +
                                              std::to_string(2 + i % 250) + "/32"};
  }
  f.peer_addresses = std::move(addresses);
  f.route_owners = {{"peer-0", {"0.0.0.0/0"}}};
  f.peer_networks = {{"peer-0", {"0.0.0.0/0"}}};
  return f;
}

void run(benchmark::State& state, const std::string& destination) {
  auto filter = filter_with(static_cast<int>(state.range(0)));
  const auto packet = pk::tcp(kLocal, 40000, destination, 443, 1, 0, pk::kSyn);
  const Instant now = Instant{} + 1h;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.check("peer-0", packet, Direction::Egress, now));
  }
}

void BM_ToAPeersOwnAddress(benchmark::State& state) { run(state, "100.64.1.2"); }
void BM_ThroughAnExitNode(benchmark::State& state) { run(state, "93.184.216.34"); }

BENCHMARK(BM_ToAPeersOwnAddress)->Arg(4)->Arg(1000);
BENCHMARK(BM_ThroughAnExitNode)->Arg(4)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
