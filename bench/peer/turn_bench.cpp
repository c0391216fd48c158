/*
 * Measures what TURN adds to the data-plane loop: a service pass over idle allocations and the
 * sending of one packet through a relay, each beside a plain baseline. The idle case allocates
 * towards a local socket that never replies. The send cases share one coturn, started on first
 * use, and are skipped when it is not available. Before its timed loop, the relay case alternates
 * service calls with draining events until two allocations on one registry are ready, then sends
 * from the first to the relayed address of the second.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/virarov/peer/turn/turn_registry.h"
#include "tests/support/turn/coturn.h"

namespace orvane::virarov {
namespace {

using namespace std::chrono_literals;

// Returns a callback that accepts every int it is given; the registry takes two of them.
auto allow() {
  return [](int) { return true; };
}

// A UDP socket that never answers: allocations towards it stay Allocating, nothing due until
// their first retransmission.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  stun::SocketAddress address;
  SilentServer() {
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = {*stun::IpAddress::parse("127.0.0.1"), ntohs(a.sin_port)};
  }
  ~SilentServer() { ::close(fd); }
};

// One pass of the data-plane loop with `range(0)` idle allocations; 0 is the empty pass.
void BM_ServiceIdle(benchmark::State& state) {
  SilentServer silent;
  model::TurnServerConfig c;
  c.url_id = model::TurnUrlId{1};
  c.server = silent.address;
  c.username = "u";
  c.password = secret::String("p");
  peer::turn::TurnRegistry r({c}, allow(), allow());
  // This same instant goes to open and to every service call below. Time stands still for the
  // registry, so no retransmission falls due however long the benchmark runs.
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> scratch(65535);
  const auto count = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < count; ++i)
    (void)r.open("p" + std::to_string(i), model::TurnUrlId{1}, now);
  std::size_t adopted = 0;
  // The limit uses the real clock, since now never advances.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (adopted < count && std::chrono::steady_clock::now() < end) {
    r.service(now, scratch);
    // Counts every drained event as one adopted allocation. With a count of 0 the loop is not
    // entered at all.
    adopted += r.drain_events().size();
    std::this_thread::sleep_for(1ms);
  }
  // Once an error is set the timed loop runs no iterations, so no figure comes from a half-built
  // registry.
  if (adopted < count) state.SkipWithError("allocations were not adopted");
  // range(1): 1 when the loop's own wait already said no wire is readable.
  const auto hint = state.range(1) ? peer::turn::TurnRegistry::WireReadiness::Idle
                                   : peer::turn::TurnRegistry::WireReadiness::Unknown;
  for (auto _ : state) {
    r.service(now, scratch, hint);
    benchmark::DoNotOptimize(scratch.data());
  }
}
// The pairs are the allocation count and the hint: {8, 1} is eight allocations with the wires
// already known to be idle.
BENCHMARK(BM_ServiceIdle)->Args({0, 0})->Args({8, 0})->Args({0, 1})->Args({8, 1});

// Baseline: an empty loop turn's bookkeeping, one lock taken and released.
void BM_EmptyTurn(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    std::lock_guard lock(m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmptyTurn);

// Both statics are built once, on the first call, with the certificates first because the server
// start uses them. The reference may hold null, which callers test before using it.
std::unique_ptr<testing_turn::Coturn>& coturn() {
  static const auto pki = testing_turn::make_test_pki({"turn.test"}, {"127.0.0.1"});
  static auto server = testing_turn::Coturn::start({}, pki);
  return server;
}

// Dereferences coturn(), so call it only after checking that the server exists. The credentials
// come from default options, the same ones the server was started with.
model::TurnServerConfig coturn_udp() {
  model::TurnServerConfig c;
  c.url_id = model::TurnUrlId{1};
  c.server = {*stun::IpAddress::parse("127.0.0.1"), coturn()->port()};
  c.username = testing_turn::CoturnOptions{}.user;
  c.password = secret::String(testing_turn::CoturnOptions{}.password);
  return c;
}

// WireGuard over TURN: one 1,400-byte datagram through a Ready allocation as ChannelData.
void BM_SendWg(benchmark::State& state) {
  if (!coturn()) {
    state.SkipWithError("coturn is not available");
    return;
  }
  peer::turn::TurnRegistry r({coturn_udp()}, allow(), allow());
  std::vector<std::uint8_t> scratch(65535);
  const auto t0 = std::chrono::steady_clock::now();
  const auto ga = *r.open("a", model::TurnUrlId{1}, t0);
  const auto gb = *r.open("b", model::TurnUrlId{1}, t0);
  std::map<std::string, peer::turn::TurnState> states;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Indexing creates a default state for a peer that has sent no event yet. The loop also ends at
  // the time limit without reporting anything; the check after the send loop covers that.
  while (!(states["a"].is(peer::turn::TurnState::Kind::Ready) &&
           states["b"].is(peer::turn::TurnState::Kind::Ready)) &&
         std::chrono::steady_clock::now() < end) {
    r.service(std::chrono::steady_clock::now(), scratch);
    for (auto& e : r.drain_events()) {
      // Keeps the latest state of each peer and drops other kinds of event.
      if (auto* s = std::get_if<peer::turn::turn_event::State>(&e)) states[s->peer] = s->state;
    }
    std::this_thread::sleep_for(1ms);
  }
  (void)gb;
  const auto dest = states["b"].relayed;
  const std::vector<std::uint8_t> packet(1400, 0x04);
  bool sending = false;
  // A Ready allocation may still refuse the first sends, so this retries and services the registry
  // between attempts. It shares the 10 s limit with the loop above: if that was used up, sending
  // stays false and the benchmark is skipped.
  while (!sending && std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    sending = r.send_wg("a", model::TurnUrlId{1}, ga, dest, packet, now);
    r.service(now, scratch);
    std::this_thread::sleep_for(1ms);
  }
  if (!sending) {
    state.SkipWithError("allocation did not become ready to send");
    return;
  }
  // Fixed before the loop, so neither clock reads nor service passes are part of the figure.
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(r.send_wg("a", model::TurnUrlId{1}, ga, dest, packet, now));
  // Counts the 1,400 payload bytes per send, without any framing.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_SendWg);

// Baseline: the same bytes with one plain send on a connected socket to the same server.
void BM_PlainSend(benchmark::State& state) {
  if (!coturn()) {
    state.SkipWithError("coturn is not available");
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  // Fills ss and returns the length connect needs. Connecting once spares the timed sends an
  // address argument.
  const auto len = coturn_udp().server.to_sockaddr(ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  std::vector<std::uint8_t> packet(1400, 0x04);
  packet[0] = 0x40;  // ChannelData-shaped, as the TURN send carries
  for (auto _ : state) benchmark::DoNotOptimize(::send(fd, packet.data(), packet.size(), 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
  ::close(fd);
}
BENCHMARK(BM_PlainSend);

}  // namespace
}  // namespace orvane::virarov

BENCHMARK_MAIN();
