// Applying and clearing 1,000 tunnel routes through the tunnel host, beside `ip -batch` adding
// and deleting the same routes on a TUN device in the same run; and the kernel's route lookup per
// datagram (an unconnected UDP send towards the host's default route) while the tunnel's rules
// are in place, unmarked and from a protected socket. Needs root (namespaces).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Each send looks its route up afresh (the socket is not connected); the portless bridge drops the
// datagram, so the lookup and the rules it walks are most of the cost.
void BM_DefaultRouteSendThroughTunnelRules(benchmark::State& state) {
  if (auto reason = support::netns::unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  const bool marked = state.range(0) != 0;
  auto ns = support::netns::Namespace::create("bench");
  ns.must_run({"ip", "link", "add", "ovup0", "type", "bridge"});
  ns.add_address("ovup0", "198.18.0.1/24");
  ns.must_run({"ip", "link", "set", "ovup0", "up"});
  // A gateway whose neighbour entry is fixed: no send waits for address resolution.
  ns.must_run({"ip", "neigh", "add", "198.18.0.2", "lladdr", "02:00:00:00:00:02", "dev", "ovup0",
               "nud", "permanent"});
  ns.must_run({"ip", "route", "add", "default", "via", "198.18.0.2"});
  orvane::host::LinuxTunnel::Options o;
  o.ifname = "ovbench1";
  o.netns = ns.name();
  auto tunnel = orvane::host::LinuxTunnel::create(std::move(o));
  if (!tunnel) {
    state.SkipWithError(tunnel.error().message().c_str());
    return;
  }
  apply_now(**tunnel, settings(), state);
  const int fd = ns.call([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (marked) {
    const std::uint32_t mark = orvane::host::kProtectionMark;
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "203.0.113.7", &to.sin_addr);
  const char byte = 0;
  for (auto _ : state) {
    if (::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1) {
      state.SkipWithError("send failed");
      break;
    }
  }
  ::close(fd);
  apply_now(**tunnel, std::nullopt, state);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DefaultRouteSendThroughTunnelRules)->Arg(0)->Arg(1)->ArgName("marked");
BENCHMARK(BM_IpBatchAddDelete1000Routes)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TunnelHostApplyClear1000Routes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
