// What one shared-socket STUN datagram costs the command pump with 1, 10 and 100 open peers, each
// with a live ICE session, beside one parse of the same datagram; and beside the former hand-off
// that offered the parsed message to every driver. Then the peer commands beside the same
// shared-state calls made directly.
#include <benchmark/benchmark.h>

#include "core/virarov/dataplane/pump/command_pump.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/stun/builder.h"
#include "lib/stun/message.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov {
namespace {
namespace ec = model::event::engine_command;
namespace dv = model::event::driver_event;

// Dereferenced without a check during static initialization, so the literal has to stay parseable.
// It must also stay above kStrayResponse, which reads it: objects in one source file are
// initialized in the order they are defined.
const auto kSource = *stun::SocketAddress::parse("198.18.0.9:3478");
constexpr stun::TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A binding request for nobody's username fragment: the common stray on a shared socket.
const std::vector<std::uint8_t> kStrayRequest =
    stun::MessageBuilder(stun::method::kBinding, stun::Class::Request, kId)
        .add_text(stun::attr::kUsername, "strayfrag:otherfrag")
        .add_fingerprint()
        .take();
// A response to a transaction nobody started.
const std::vector<std::uint8_t> kStrayResponse =
    stun::MessageBuilder(stun::method::kBinding, stun::Class::Success, kId)
        .add_xor_address(stun::attr::kXorMappedAddress, kSource)
        .add_fingerprint()
        .take();

// Builds 43 characters plus '=', the padded base64 length of a 32-byte key, because decode_wg_key
// has to accept the result. The first two characters are base-26 digits of i, low digit first: i =
// 27 gives 27 % 26 = 1 and 27 / 26 = 1, so the key starts "BBAAA". The last data character stays
// 'A', which leaves the two spare bits beyond 256 at zero.
std::string peer_key(int i) {
  std::string out(43, 'A');
  out[0] = char('A' + i % 26);
  out[1] = char('A' + (i / 26) % 26);
  return out + "=";
}

// Members are built in declaration order and destroyed in reverse, so the pump goes first and the
// platform last. The three optionals are filled in the constructor body because they need the
// handle, receiver and channel made there.
struct Bench {
  explicit Bench(int peers) {
    // Comes before prepare_shared_udp so the accept mode is already in force for whatever that
    // step asks of the platform.
    platform->set_protect_mode(support::FakePlatform::ProtectMode::Accept);
    (void)subsystems.prepare_shared_udp();
    // The same handle goes to the shared state and to the pump. The receiver is kept in a member
    // so the event channel still has a receiving end while a benchmark runs.
    auto [h, rx] = engine::make_engine_handle(4096, subsystems.filter_authority());
    events.emplace(std::move(rx));
    auto [tun_tx, tun_rx] = dataplane::tun::unix::tun_inbound_channel(16);
    shared.emplace(subsystems.handles(), nullptr, peer::tunnel::generate_keypair().private_key, h,
                   subsystems.filter_authority()->filter(), peer::socket::noop_protect());
    // Dereferences shared, so this has to follow the emplace above.
    dataplane::runtime::CommandPumpParts parts{std::move(tun_tx),
                                               "local",
                                               {},
                                               std::nullopt,
                                               subsystems.reconfigurer(),
                                               subsystems.udp_rebinder(),
                                               h,
                                               *shared,
                                               peer::socket::noop_protect(),
                                               {},
                                               {},
                                               nullptr,
                                               false};
    pump.emplace(std::move(parts));
    // Each peer is opened first and then sent an offer under the same key, which supplies the
    // remote half of the credentials. The fragments run "local0", "local1" and so on, so the
    // "strayfrag" in kStrayRequest matches no peer.
    for (int i = 0; i < peers; ++i) {
      const auto key = peer_key(i);
      model::event::IceCredentials local{"local" + std::to_string(i),
                                         secret::String("local-password-0123456")};
      model::event::IceCredentials remote{"remote" + std::to_string(i),
                                          secret::String("remote-password-012345")};
      pump->handle_command(ec::PeerOpened{key, local, {"100.64.0.2/32"}, std::uint32_t(i)});
      pump->handle_command(
          ec::PeerDriverEvent{key, model::event::PeerDriverEvent(dv::RemoteOffer{{remote}})});
    }
    // Empties the events queued by the setup without blocking, so the measurement starts with an
    // empty queue.
    while (events->try_recv()) {
    }
  }
  std::shared_ptr<support::FakePlatform> platform = std::make_shared<support::FakePlatform>();
  dataplane::runtime::DataPlaneSubsystems subsystems{platform,
                                                     *stun::SocketAddress::parse("127.0.0.1:0")};
  std::optional<async::Receiver<model::event::EngineEvent>> events;
  std::optional<dataplane::runtime::DataPlaneShared> shared;
  std::optional<dataplane::CommandPump> pump;
};

// Zero picks the request, any other value the response. Returning a reference to a file-level
// vector keeps copying out of the measurements.
const std::vector<std::uint8_t>& datagram(int which) {
  return which == 0 ? kStrayRequest : kStrayResponse;
}

void BM_StunParse(benchmark::State& state) {
  const auto& bytes = datagram(int(state.range(0)));
  for (auto _ : state) {
    auto message = stun::Message::parse(bytes);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_StunParse)->ArgNames({"response"})->Arg(0)->Arg(1);

void BM_HandleStun(benchmark::State& state) {
  Bench bench(int(state.range(0)));
  const auto& bytes = datagram(int(state.range(1)));
  bench.pump->handle_stun(bytes, kSource);  // the index is built once
  for (auto _ : state) bench.pump->handle_stun(bytes, kSource);
}
// Three peer counts times two datagrams make six cases, each with its own Bench built outside the
// timed loop.
BENCHMARK(BM_HandleStun)
    ->ArgNames({"peers", "response"})
    ->ArgsProduct({{1, 10, 100}, {0, 1}});

// The former hand-off: one parse, then the message offered to every driver.
void BM_OfferToEveryDriver(benchmark::State& state) {
  Bench bench(int(state.range(0)));
  const auto& bytes = datagram(int(state.range(1)));
  // Read once outside the loop, so the cost of reading the clock is not charged to the hand-off.
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto message = stun::Message::parse(bytes);
    // The results are ignored and nothing stops the loop early: with 100 peers an iteration is one
    // parse and 100 calls.
    for (auto& [peer, rt] : bench.pump->peers()) rt.driver.handle_shared_message(*message, kSource, now);
  }
}
BENCHMARK(BM_OfferToEveryDriver)
    ->ArgNames({"peers", "response"})
    ->ArgsProduct({{1, 10, 100}, {0, 1}});

// 1,000 PeerOpened, one SetPeerRoutes and 1,000 PeerClosed through the pump, per command.
void BM_PeerCommands(benchmark::State& state) {
  Bench bench(0);
  dataplane::runtime::RouteMap routes;
  for (int i = 0; i < 1000; ++i) routes[peer_key(i)] = {"100.65." + std::to_string(i / 250) + "." +
                                                        std::to_string(i % 250) + "/32"};
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i)
      bench.pump->handle_command(ec::PeerOpened{peer_key(i), {}, {"100.64.0.2/32"}, std::uint32_t(i)});
    // The command gets its own copy of the routes, made inside the timed loop, while the direct
    // variant passes the map itself.
    bench.pump->handle_command(ec::SetPeerRoutes{{routes.begin(), routes.end()}});
    for (int i = 0; i < 1000; ++i) bench.pump->handle_command(ec::PeerClosed{peer_key(i)});
  }
  // 1,000 opens + 1 route update + 1,000 closes = 2,001 items per iteration, which turns the rate
  // into one per command.
  state.SetItemsProcessed(state.iterations() * 2001);
}
BENCHMARK(BM_PeerCommands)->Unit(benchmark::kMicrosecond);

// The same shared-state calls made directly.
void BM_PeerCallsDirect(benchmark::State& state) {
  Bench bench(0);
  auto& shared = *bench.shared;
  dataplane::runtime::RouteMap routes;
  for (int i = 0; i < 1000; ++i) routes[peer_key(i)] = {"100.65." + std::to_string(i / 250) + "." +
                                                        std::to_string(i % 250) + "/32"};
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const auto key = peer_key(i);
      // The text key is decoded inside the timed loop, so decoding counts toward the direct cost
      // too.
      auto decoded = dataplane::runtime::decode_wg_key(key);
      shared.register_peer(
          key, dataplane::runtime::WgPeerMaterial{{"100.64.0.2/32"}, *decoded, std::uint32_t(i)});
    }
    shared.set_peer_routes(routes);
    for (int i = 0; i < 1000; ++i) {
      const auto key = peer_key(i);
      // Closing a peer takes two calls here but counts as one item, to line up with a single
      // PeerClosed.
      shared.turn().close_peer(key);
      shared.remove_peer(key);
    }
  }
  // Must stay the same count as in BM_PeerCommands, or the two per-item rates can no longer be
  // compared.
  state.SetItemsProcessed(state.iterations() * 2001);
}
BENCHMARK(BM_PeerCallsDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane::virarov
BENCHMARK_MAIN();
