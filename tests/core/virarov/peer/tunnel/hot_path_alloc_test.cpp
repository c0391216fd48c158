// The per-packet paths must not touch the heap: the data plane runs them for every packet under
// its peer-table lock. Counts every operator new in this binary while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/async/manual_clock.h"
#include "lib/wireguard/cookie.h"
#include "lib/wireguard/messages.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace orvane::virarov::peer::tunnel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = wg::Result::Kind;

TEST(HotPath, SendAndReceiveOnASessionAllocateNothing) {
  auto clock = std::make_shared<async::ManualClock>();
  const wg::KeyPair ka = generate_keypair(), kb = generate_keypair();
  // Ours through the wrapper (the send side the data plane uses); the peer as a bare engine,
  // whose receive path is what the wrapper's decapsulation runs before its copy.
  auto ours = WireGuardTunnel::create({.persistent_keepalive = 25,
                                       .static_private = ka.private_key,
                                       .peer_public = kb.public_key,
                                       .session_index = 1},
                                      clock);
  ASSERT_TRUE(ours);
  wg::Tunnel peer({.private_key = kb.private_key,
                   .peer_public = ka.public_key,
                   .index = 2,
                   .rate_limiter = std::make_shared<wg::RateLimiter>(kb.public_key, 100)});
  const auto now = [&] { return wg::Now{clock->now(), clock->wall_now()}; };

  Bytes out(2048), in(2048);
  const auto init = ours->force_handshake(out);
  ASSERT_TRUE(init);
  const wg::Result resp = peer.decapsulate({}, std::span(out).first(*init), in, now());
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  const auto confirm = ours->decapsulate(std::span(in).first(resp.size), out);
  ASSERT_TRUE(confirm);
  const auto& keepalive = std::get<DecapsulateOutcome::ToNetwork>(confirm->value).bytes;
  ASSERT_EQ(peer.decapsulate({}, keepalive, in, now()).kind, Kind::Done);

  Bytes packet(1420, 0xAB);
  packet[0] = 0x45;
  packet[2] = 1420 >> 8;
  packet[3] = 1420 & 0xFF;
  std::size_t received = 0, failures = 0;
  const std::size_t before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) {
    const std::span<const std::uint8_t> p = i % 10 == 0 ? std::span(packet).first(0) : packet;
    const auto sent = ours->encapsulate_unbuffered(p, out);
    if (!sent) {
      ++failures;
      continue;
    }
    const wg::Result r = peer.decapsulate({}, std::span(out).first(*sent), in, now());
    if (r.kind == Kind::WriteToTunnelV4) ++received;
    if (!ours->drain_network(out)) ++failures;
  }
  clock->advance(25s);
  const auto timer = ours->update_timers(out);
  const std::size_t allocations = g_allocations.load() - before;

  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(received, 900u);
  ASSERT_TRUE(timer);
  // Data went unanswered for 15 s: the timers start a new handshake, also without the heap.
  EXPECT_EQ(timer->value_or(0), wg::kInitiationLen);
}

}  // namespace
}  // namespace orvane::virarov::peer::tunnel
