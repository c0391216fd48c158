// TCP throughput through a WireGuard tunnel, side by side in one run: iperf3 through our engine
// against wireguard-go, and through wireguard-go against wireguard-go, in the same namespace
// layout (veth pair, tunnel addresses 10.77.0.1 and 10.77.0.2).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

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

// Mbit/s received by the server, or a negative value on failure.
double iperf(const support::netns::VethPair& net) {
  if (!ping(net.a, "10.77.0.2", 1, 5s)) return -1;
  auto server = net.b.spawn({"iperf3", "-s", "-1", "-B", "10.77.0.2"});
  std::this_thread::sleep_for(500ms);
  const auto result =
      net.a.run({"iperf3", "-c", "10.77.0.2", "-t", std::to_string(kSeconds), "-J"});
  const auto json = nlohmann::json::parse(result.output, nullptr, false);
  if (json.is_discarded() || !json.contains("end")) return -1;
  return json["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

double ours_against_wireguard_go() {
  auto net = support::netns::make_veth_pair("wgb");
  quiet_ipv6(net.a);
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  WireGuardGoPeer go(net.b, {.keys = kb,
                             .address_cidr = "10.77.0.2/24",
                             .listen_port = kPortB,
                             .peer_public = ka.public_key,
                             .peer_allowed_ips = "10.77.0.1/32",
                             .peer_endpoint = net.a_address + ":" + std::to_string(kPortA)});
  EngineHost host(net.a, {.keys = ka,
                          .peer_public = kb.public_key,
                          .tun_cidr = "10.77.0.1/24",
                          .listen_ip = net.a_address,
                          .listen_port = kPortA,
                          .peer_ip = net.b_address,
                          .peer_port = kPortB});
  return iperf(net);
}

double wireguard_go_pair() {
  auto net = support::netns::make_veth_pair("wgb");
  quiet_ipv6(net.a);
  const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
  WireGuardGoPeer b(net.b, {.keys = kb,
                            .address_cidr = "10.77.0.2/24",
                            .listen_port = kPortB,
                            .peer_public = ka.public_key,
                            .peer_allowed_ips = "10.77.0.1/32",
                            .peer_endpoint = net.a_address + ":" + std::to_string(kPortA)});
  WireGuardGoPeer a(net.a, {.keys = ka,
                            .address_cidr = "10.77.0.1/24",
                            .listen_port = kPortA,
                            .peer_public = kb.public_key,
                            .peer_allowed_ips = "10.77.0.2/32",
                            .peer_endpoint = net.b_address + ":" + std::to_string(kPortB)});
  return iperf(net);
}

}  // namespace

int main() {
  if (auto reason = support::netns::unavailable_reason({"wireguard-go", "wg", "iperf3"})) {
    std::cout << "skipped: " << *reason << "\n";
    return 0;
  }
  const double ours = ours_against_wireguard_go();
  const double theirs = wireguard_go_pair();
  std::printf("iperf3 TCP, %d s, MTU 1420\n", kSeconds);
  std::printf("  our engine <-> wireguard-go : %8.1f Mbit/s\n", ours);
  std::printf("  wireguard-go <-> wireguard-go: %8.1f Mbit/s (baseline)\n", theirs);
  if (ours > 0 && theirs > 0) std::printf("  ratio ours/baseline         : %8.2f\n", ours / theirs);
  return ours > 0 && theirs > 0 ? 0 : 1;
}
