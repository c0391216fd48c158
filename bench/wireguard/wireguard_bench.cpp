// Transport throughput of the engine beside the raw AEAD on the same buffers (the ceiling),
// and the two AEAD backends side by side.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/wireguard/aead.h"
#include "lib/wireguard/messages.h"
#include "lib/wireguard/tunnel.h"

namespace {

// The engine initialises libsodium (which picks its CPU-specific code) on first key use; the
// raw figures must see the same code.
const wg::KeyPair sodium_ready = wg::generate_keypair();

using Bytes = std::vector<std::uint8_t>;

Bytes ipv4_packet(std::size_t size) {
  Bytes p(size, 0xAB);
  p[0] = 0x45;
  p[2] = std::uint8_t(size >> 8);
  p[3] = std::uint8_t(size);
  return p;
}

// Two engines with an established session.
struct Pair {
  wg::KeyPair ka = wg::generate_keypair(), kb = wg::generate_keypair();
  wg::Now now{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  std::unique_ptr<wg::Tunnel> a = make(ka, kb.public_key, 1);
  std::unique_ptr<wg::Tunnel> b = make(kb, ka.public_key, 2);

  static std::unique_ptr<wg::Tunnel> make(const wg::KeyPair& own, const wg::PublicKey& peer,
                                          std::uint32_t index) {
    wg::TunnelConfig c;
    c.private_key = own.private_key;
    c.peer_public = peer;
    c.index = index;
    c.rate_limiter = std::make_shared<wg::RateLimiter>(own.public_key, 100);
    return std::make_unique<wg::Tunnel>(std::move(c));
  }
  Pair() {
    Bytes x(2048), y(2048);
    auto r = a->format_handshake_initiation(x, true, now);
    r = b->decapsulate({}, std::span(x).first(r.size), y, now);
    r = a->decapsulate({}, std::span(y).first(r.size), x, now);
    r = b->decapsulate({}, std::span(x).first(r.size), y, now);
  }
};

template <typename Aead>
void BM_RawAead(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  std::array<std::uint8_t, 32> key{};
  Aead aead(key);
  Bytes buf(n + 16, 0xAB);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    aead.seal(counter++, std::span(buf).first(n), {}, buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * n));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_RawAead<wg::SodiumAead>)
    ->Name("RawAead/sodium")
    ->Arg(1420)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512);
BENCHMARK(BM_RawAead<wg::HybridAead>)->Name("RawAead/chosen")->Arg(1420)->Arg(64);
BENCHMARK(BM_RawAead<wg::OpensslAead>)
    ->Name("RawAead/openssl")
    ->Arg(1420)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512);

void BM_Encapsulate(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  Pair pair;
  const Bytes packet = ipv4_packet(n);
  Bytes out(n + 64);
  for (auto _ : state) {
    auto r = pair.a->encapsulate(packet, out, pair.now);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * n));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_Encapsulate)->Arg(1420)->Arg(64);

void BM_Decapsulate(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  Pair pair;
  const Bytes packet = ipv4_packet(n);
  constexpr std::size_t kBatch = 4096;
  std::vector<Bytes> wire(kBatch, Bytes(n + 64));
  std::vector<std::size_t> sizes(kBatch);
  Bytes out(n + 64);
  std::size_t i = kBatch;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      for (std::size_t k = 0; k < kBatch; ++k)
        sizes[k] = pair.a->encapsulate(packet, wire[k], pair.now).size;
      i = 0;
      state.ResumeTiming();
    }
    auto r = pair.b->decapsulate({}, std::span(wire[i]).first(sizes[i]), out, pair.now);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * n));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_Decapsulate)->Arg(1420)->Arg(64);

// The wrapper's per-packet path, which skips the probe's AEAD when a session exists.
void BM_EncapsulateUnbuffered(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  auto ka = orvane::virarov::peer::tunnel::generate_keypair(),
       kb = orvane::virarov::peer::tunnel::generate_keypair();
  auto a = *orvane::virarov::peer::tunnel::WireGuardTunnel::create(
      {.static_private = ka.private_key, .peer_public = kb.public_key, .session_index = 1});
  auto b = *orvane::virarov::peer::tunnel::WireGuardTunnel::create(
      {.static_private = kb.private_key, .peer_public = ka.public_key, .session_index = 2});
  Bytes x(2048), y(2048);
  auto init = a.force_handshake(x);
  auto resp = b.decapsulate(std::span(x).first(*init), y);
  auto confirm = a.decapsulate(
      std::get<orvane::virarov::peer::tunnel::DecapsulateOutcome::ToNetwork>(resp->value).bytes, x);
  (void)b.decapsulate(
      std::get<orvane::virarov::peer::tunnel::DecapsulateOutcome::ToNetwork>(confirm->value).bytes,
      y);
  const Bytes packet = ipv4_packet(n);
  Bytes out(n + 64);
  for (auto _ : state) {
    auto r = a.encapsulate_unbuffered(packet, out);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * n));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_EncapsulateUnbuffered)->Arg(1420)->Arg(64);

// The wrapper's receive path, with the sender's address (as the data plane passes it for the
// cookies) beside the same path without one, the baseline.
void BM_WrapperDecapsulate(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  const bool with_source = state.range(1) != 0;
  auto ka = orvane::virarov::peer::tunnel::generate_keypair(),
       kb = orvane::virarov::peer::tunnel::generate_keypair();
  auto a = *orvane::virarov::peer::tunnel::WireGuardTunnel::create(
      {.static_private = ka.private_key, .peer_public = kb.public_key, .session_index = 1});
  auto b = *orvane::virarov::peer::tunnel::WireGuardTunnel::create(
      {.static_private = kb.private_key, .peer_public = ka.public_key, .session_index = 2});
  const auto from = stun::SocketAddress::parse("[2001:db8::1]:51820");
  const auto source = with_source ? from : std::nullopt;
  Bytes x(2048), y(2048);
  auto init = a.force_handshake(x);
  auto resp = b.decapsulate(std::span(x).first(*init), y, source);
  auto confirm = a.decapsulate(
      std::get<orvane::virarov::peer::tunnel::DecapsulateOutcome::ToNetwork>(resp->value).bytes, x);
  (void)b.decapsulate(
      std::get<orvane::virarov::peer::tunnel::DecapsulateOutcome::ToNetwork>(confirm->value).bytes,
      y, source);
  const Bytes packet = ipv4_packet(n);
  constexpr std::size_t kBatch = 4096;
  std::vector<Bytes> wire(kBatch, Bytes(n + 64));
  std::vector<std::size_t> sizes(kBatch);
  Bytes out(n + 64);
  std::size_t i = kBatch;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      for (std::size_t k = 0; k < kBatch; ++k) sizes[k] = *a.encapsulate(packet, wire[k]);
      i = 0;
      state.ResumeTiming();
    }
    auto r = b.decapsulate(std::span(wire[i]).first(sizes[i]), out, source);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * n));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_WrapperDecapsulate)->ArgNames({"size", "source"})->ArgsProduct({{1420, 64}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
