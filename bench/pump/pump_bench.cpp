// What one shared-socket STUN datagram costs the command pump with 1, 10 and 100 open peers,
// beside one parse of the same datagram: the pump parses once and hands the message to every
// driver.
#include <benchmark/benchmark.h>

#include "core/virarov/dataplane/pump/command_pump.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/stun/message.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov {
namespace {
namespace ec = event::engine_command;

const std::vector<std::uint8_t> kBinding = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42,
                                            1,    2,    3,    4,    5,    6,    7,    8,
                                            9,    10,   11,   12};
const auto kSource = *stun::SocketAddress::parse("198.18.0.9:3478");

std::string peer_key(int i) {
  std::string out(43, 'A');
  out[0] = char('A' + i % 26);
  out[1] = char('A' + (i / 26) % 26);
  return out + "=";
}

void BM_StunParse(benchmark::State& state) {
  for (auto _ : state) {
    auto message = stun::Message::parse(kBinding);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_StunParse);

void BM_HandleStun(benchmark::State& state) {
  auto platform = std::make_shared<support::FakePlatform>();
  io::runtime::DataPlaneSubsystems subsystems(platform, *stun::SocketAddress::parse("127.0.0.1:0"));
  auto [handle, events] = engine::make_engine_handle();
  auto [tun_tx, tun_rx] = io::tun::unix::tun_inbound_channel(16);
  io::runtime::DataPlaneShared shared(subsystems.handles(), nullptr,
                                      raroder::generate_keypair().private_key, handle,
                                      ice::socket::noop_protect());
  io::runtime::CommandPumpParts parts{std::move(tun_tx), "local", {}, std::nullopt,
                                      subsystems.reconfigurer(), subsystems.udp_rebinder(), handle,
                                      shared, ice::socket::noop_protect(), {}, {}, nullptr, false};
  io::CommandPump pump(std::move(parts));
  for (int i = 0; i < state.range(0); ++i)
    pump.handle_command(ec::PeerOpened{peer_key(i), {}, {"100.64.0.2/32"}, std::uint32_t(i)});
  for (auto _ : state) pump.handle_stun(kBinding, kSource);
}
BENCHMARK(BM_HandleStun)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
}  // namespace orvane::virarov
BENCHMARK_MAIN();
