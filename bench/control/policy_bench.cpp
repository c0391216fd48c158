// Per-packet policy decisions: the indexed decision beside the literal two-pass scan over the
// same compiled policy, at 10, 1,000 and 100,000 rules spread over 1,000 peers.
#include <benchmark/benchmark.h>

#include <random>

#include "core/virarov/control/policy_compiler.h"

namespace {

using namespace orvane::virarov::model::netmap;
namespace nm = orvane::mgmt_client::network_map;

stun::IpAddress peer_ip(int i) {
  return stun::IpAddress::v4({100, 64, static_cast<std::uint8_t>(1 + i / 250),
                              static_cast<std::uint8_t>(1 + i % 250)});
}

// The seed is fixed, so a given rule count produces the same policy in the index benchmark and in
// the scan. Wildcards sit at i = 99, 199 and so on: the 10-rule policy has none, the 1,000-rule
// one has 10 and the 100,000-rule one has 1,000.
CompiledPolicy make_policy(int rules) {
  std::mt19937_64 rng(7);
  std::vector<FirewallRule> input;
  input.reserve(rules);
  for (int i = 0; i < rules; ++i) {
    FirewallRule r;
    // One rule in a hundred is a wildcard; the rest belong to one of 1,000 peers.
    r.device_ip = i % 100 == 99 ? "0.0.0.0" : peer_ip(static_cast<int>(rng() % 1000)).to_string();
    r.direction.kind = rng() % 2 ? nm::Direction::Kind::Inbound : nm::Direction::Kind::Outbound;
    // The remainder is nonzero nine times in ten, so about 90% of the rules allow and the rest
    // deny.
    r.verdict.kind = rng() % 10 ? nm::Verdict::Kind::Allow : nm::Verdict::Kind::Deny;
    r.protocol.kind = rng() % 2 ? nm::Protocol::Kind::Tcp : nm::Protocol::Kind::Udp;
    // Ports fall in 1 to 60000, the range that tuples() also uses for the second port of a flow,
    // so a flow can hit a rule.
    r.single_port = std::to_string(1 + rng() % 60000);
    input.push_back(std::move(r));
  }
  return *orvane::virarov::control::compile_policy(input, false, "100.127.0.1");
}

// The count must stay 1,024, a power of two, because the benchmarks wrap their position with &
// 1023.
std::vector<PolicyTuple> tuples() {
  std::mt19937_64 rng(11);
  std::vector<PolicyTuple> out;
  for (int i = 0; i < 1024; ++i) {
    // Braces evaluate their elements from left to right, so the three draws happen in a fixed
    // order and the flows come out the same on each run. The last field is the IP protocol number,
    // 6 for TCP or 17 for UDP.
    out.push_back(PolicyTuple{static_cast<std::uint16_t>(40000 + i),
                              static_cast<std::uint16_t>(1 + rng() % 60000),
                              peer_ip(static_cast<int>(rng() % 1000)),
                              *stun::IpAddress::parse("100.127.0.1"),
                              static_cast<std::uint8_t>(rng() % 2 ? 6 : 17)});
  }
  return out;
}

void BM_PolicyIndex(benchmark::State& state) {
  const auto policy = make_policy(static_cast<int>(state.range(0)));
  // Built before the loop, so the figure covers lookups only and not the cost of indexing the
  // rules.
  const orvane::virarov::control::PolicyIndex index(policy);
  const auto flows = tuples();
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the position, 1024 & 1023 being 0, which costs less than a division in a loop
    // this short.
    benchmark::DoNotOptimize(index.allows(flows[i++ & 1023], 0));
  }
}
BENCHMARK(BM_PolicyIndex)->Arg(10)->Arg(1000)->Arg(100000);

void BM_PolicyScanBaseline(benchmark::State& state) {
  const auto policy = make_policy(static_cast<int>(state.range(0)));
  const auto flows = tuples();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::virarov::control::allows(policy, flows[i++ & 1023], 0));
  }
}
BENCHMARK(BM_PolicyScanBaseline)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace
