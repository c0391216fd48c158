// Applying and clearing 1,000 tunnel routes through the tunnel host, beside `ip -batch` adding
// and deleting the same routes on a TUN device in the same run. Needs root (namespaces).
#include <fstream>
#include <future>

#include <benchmark/benchmark.h>

#include "host/tunnel/tunnel_settings.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRoutes = 1000;

std::string route_destination(int i) {
  return "100.80." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

orvane::host::NetworkSettings settings() {
  orvane::host::NetworkSettings s;
  s.ipv4 = orvane::host::IPv4Settings{{"100.64.0.7"}, {"255.255.0.0"}, {}};
  for (int i = 0; i < kRoutes; ++i)
    s.ipv4->included_routes.push_back({route_destination(i), "255.255.255.255"});
  s.mtu = 1280;
  return s;
}

void apply_now(orvane::host::LinuxTunnel& t, std::optional<orvane::host::NetworkSettings> s,
               benchmark::State& state) {
  std::promise<std::optional<orvane::host::TunnelError>> done;
  auto result = done.get_future();
  t.apply(std::move(s), [&](auto e) { done.set_value(std::move(e)); });
  if (auto e = result.get()) state.SkipWithError(e->message().c_str());
}

void BM_TunnelHostApplyClear1000Routes(benchmark::State& state) {
  if (auto reason = support::netns::unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  auto ns = support::netns::Namespace::create("bench");
  orvane::host::LinuxTunnel::Options o;
  o.ifname = "ovbench0";
  o.netns = ns.name();
  auto tunnel = orvane::host::LinuxTunnel::create(std::move(o));
  if (!tunnel) {
    state.SkipWithError(tunnel.error().message().c_str());
    return;
  }
  const auto s = settings();
  for (auto _ : state) {
    apply_now(**tunnel, s, state);
    apply_now(**tunnel, std::nullopt, state);
  }
  state.counters["routes"] = kRoutes;
}

void BM_IpBatchAddDelete1000Routes(benchmark::State& state) {
  if (auto reason = support::netns::unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  auto ns = support::netns::Namespace::create("bench");
  auto tun = ns.open_tun("ovbase0", "100.64.0.7/16", 1280);
  support::TempDir dir("orvane-bench");
  const auto batch = dir / "routes.batch";
  {
    std::ofstream out(batch);
    for (int i = 0; i < kRoutes; ++i)
      out << "route add " << route_destination(i) << "/32 dev ovbase0 table 20310\n";
    for (int i = 0; i < kRoutes; ++i)
      out << "route del " << route_destination(i) << "/32 dev ovbase0 table 20310\n";
  }
  for (auto _ : state) ns.must_run({"ip", "-batch", batch.string()});
  state.counters["routes"] = kRoutes;
}

BENCHMARK(BM_IpBatchAddDelete1000Routes)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TunnelHostApplyClear1000Routes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
