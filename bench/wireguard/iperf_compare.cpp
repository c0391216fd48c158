// TCP throughput through a WireGuard tunnel, side by side in one run: iperf3 through our engine
// against wireguard-go, and through wireguard-go against wireguard-go, in the same namespace
// layout (veth pair, tunnel addresses 100.64.77.1 and 100.64.77.2).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/interop/wireguard/engine_host.h"
#include "tests/interop/wireguard/wireguard_go_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace wg_interop;

constexpr std::uint16_t kPortA = 51820, kPortB = 51821;
constexpr int kSeconds = 5;

void quiet_ipv6(const support::netns::Namespace& ns) {
  ns.call([] {
    for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                             "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
      std::ofstream(path) << "1\n";
    }
  });
}

struct Throughput {
  double forward = -1;  // 100.64.77.1 sends (our side in the mixed pair)
  double reverse = -1;  // 100.64.77.2 sends
};

// Mbit/s received, or a negative value on failure.
double iperf_once(const support::netns::VethPair& net, bool reverse) {
  auto server = net.b.spawn({"iperf3", "-s", "-1", "-B", "100.64.77.2"});
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> argv{"iperf3", "-c", "100.64.77.2", "-t", std::to_string(kSeconds), "-J"};
  if (reverse) argv.push_back("-R");
  const auto result = net.a.run(argv);
  const auto json = nlohmann::json::parse(result.output, nullptr, false);
  if (json.is_discarded() || !json.contains("end")) return -1;
  return json["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

Throughput iperf(const support::netns::VethPair& net) {
  if (!ping(net.a, "100.64.77.2", 1, 5s)) return {};
  Throughput t;
  t.forward = iperf_once(net, false);
  t.reverse = iperf_once(net, true);
  return t;
}

Throughput ours_against_wireguard_go() {
  auto net = support::netns::make_veth_pair("wgb");
  quiet_ipv6(net.a);
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  WireGuardGoPeer go(net.b, {.keys = kb,
                             .address_cidr = "100.64.77.2/24",
                             .listen_port = kPortB,
                             .peer_public = ka.public_key,
                             .peer_allowed_ips = "100.64.77.1/32",
                             .peer_endpoint = net.a_address + ":" + std::to_string(kPortA)});
  EngineHost host(net.a, {.keys = ka,
                          .peer_public = kb.public_key,
                          .tun_cidr = "100.64.77.1/24",
                          .listen_ip = net.a_address,
                          .listen_port = kPortA,
                          .peer_ip = net.b_address,
                          .peer_port = kPortB});
  return iperf(net);
}

Throughput wireguard_go_pair() {
  auto net = support::netns::make_veth_pair("wgb");
  quiet_ipv6(net.a);
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  WireGuardGoPeer b(net.b, {.keys = kb,
                            .address_cidr = "100.64.77.2/24",
                            .listen_port = kPortB,
                            .peer_public = ka.public_key,
                            .peer_allowed_ips = "100.64.77.1/32",
                            .peer_endpoint = net.a_address + ":" + std::to_string(kPortA)});
  WireGuardGoPeer a(net.a, {.keys = ka,
                            .address_cidr = "100.64.77.1/24",
                            .listen_port = kPortA,
                            .peer_public = kb.public_key,
                            .peer_allowed_ips = "100.64.77.2/32",
                            .peer_endpoint = net.b_address + ":" + std::to_string(kPortB)});
  return iperf(net);
}

}  // namespace

int main() {
  if (auto reason = support::netns::unavailable_reason({"wireguard-go", "wg", "iperf3"})) {
    std::cout << "skipped: " << *reason << "\n";
    return 0;
  }
  const Throughput ours = ours_against_wireguard_go();
  const Throughput theirs = wireguard_go_pair();
  std::printf("iperf3 TCP, %d s each way, MTU 1420\n", kSeconds);
  bool ok = true;
  for (const auto& [name, o, t] :
       {std::tuple{"our engine sends  ", ours.forward, theirs.forward},
        std::tuple{"our engine receives", ours.reverse, theirs.reverse}}) {
    std::printf("  %s: ours <-> wireguard-go %8.1f Mbit/s, wireguard-go pair %8.1f Mbit/s", name, o,
                t);
    if (o > 0 && t > 0) std::printf(", ratio %.2f", o / t);
    std::printf("\n");
    ok = ok && o > 0 && t > 0;
  }
  return ok ? 0 : 1;
}
