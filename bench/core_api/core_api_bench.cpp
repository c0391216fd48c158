// Costs of the boundary: an asynchronous call that completes at once, beside a synchronous
// flat call; lifting a 1,000-peer snapshot, beside copying its bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/core_api/orvane_core.h"
#include "tests/support/core_probe/probe_flat.h"

namespace asio = boost::asio;
using namespace orvane::core_api;

namespace {

// Has no state: it is the template argument that tells CoreHandle how to clone and free a probe
// handle. Each flat call needs a CallStatus, which the wrapper supplies.
struct ProbeFlat {
  static std::uint64_t clone(std::uint64_t h) {
    return makeCoreCallOrDie(
        [&](CallStatus* s) { return orvane_client_core_fn_clone_probe(h, s); });
  }
  static void free(std::uint64_t h) {
    makeCoreCallOrDie([&](CallStatus* s) { orvane_client_core_fn_free_probe(h, s); });
  }
};

// Made on the first call and shared from then on. Only the round-trip benchmark uses it, so the
// cost of creating the probe falls in its first iteration.
CoreHandle<ProbeFlat>& probe() {
  static CoreHandle<ProbeFlat> p{UnsafeFromHandle{}, makeCoreCall([](CallStatus* s) {
                                   return orvane_client_core_fn_constructor_probe_new(s);
                                 })};
  return p;
}

void BM_SyncCallBaseline(benchmark::State& state) {
  // Initialisation runs before the loop, so its one-time cost stays out of the first timed call.
  ensureCoreInitialized();
  for (auto _ : state) benchmark::DoNotOptimize(version());
}
BENCHMARK(BM_SyncCallBaseline)->Unit(benchmark::kMicrosecond);

void BM_EmptyAsyncRoundTrip(benchmark::State& state) {
  ensureCoreInitialized();
  // One context serves all iterations, so building it is not part of a round trip.
  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(
        io,
        []() -> asio::awaitable<void> {
          // The inner lambda starts the call on a cloned handle, and the four function pointers
          // are the poll, complete, free and cancel functions for futures that return a buffer.
          // The last lambda turns that buffer into a string. The figure thus includes the lifting
          // of a short text as well as the wake-up.
          auto text = co_await callCoreAsync<CoreBuffer, std::string>(
              [] { return orvane_client_core_fn_method_probe_wait_gate(probe().cloneHandle(), 0); },
              &orvane_client_core_future_poll_buffer, &orvane_client_core_future_complete_buffer,
              &orvane_client_core_future_free_buffer, &orvane_client_core_future_cancel_buffer,
              [](CoreBuffer b) { return liftString(b); });
          benchmark::DoNotOptimize(text);
        },
        asio::detached);
    // co_spawn only queues the coroutine on the context, and the call is carried out while run()
    // works through it on this thread.
    io.run();
    // run() leaves the context stopped when it is out of work. Without the restart the next run()
    // would return at once and the loop would time an empty step.
    io.restart();
  }
}
BENCHMARK(BM_EmptyAsyncRoundTrip)->Unit(benchmark::kMicrosecond);

// All values are constants or come from the index, timestamps included, so both snapshot
// benchmarks work on identical bytes.
std::vector<std::uint8_t> snapshotBytes() {
  std::vector<PeerInfo> peers(1000);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto& p = peers[i];
    p.publicKey = std::string(44, 'k');
    p.ip = "100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    p.fqdn = "peer-" + std::to_string(i) + ".mesh.example";
    p.connectionStatus = PeerConnectionStatus::connected;
    p.routedNetworks = {"10.0.0.0/24", "10.1.0.0/24"};
    p.connStatusUpdateMs = 1700000000000;
    p.lastHandshakeAtMs = 1700000000000;
    p.activeTransport = ActiveTransport::ice;
    p.iceLocalCandidate = IceCandidateKind::host;
    p.iceRemoteCandidate = IceCandidateKind::serverReflexive;
    p.localEndpoint = "192.168.1.2:51820";
    p.remoteEndpoint = "203.0.113.7:51820";
    p.lastRttMs = 12;
    p.txBytes = 123456;
    p.rxBytes = 654321;
  }
  std::vector<std::uint8_t> bytes;
  // The codec writes into the vector it is given, which therefore starts out empty.
  Codec<std::vector<PeerInfo>>::write(bytes, peers);
  return bytes;
}

void BM_SnapshotCopyBaseline(benchmark::State& state) {
  const auto bytes = snapshotBytes();
  // Sized in advance, so the loop measures the bare copy and no allocation.
  std::vector<std::uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    // Makes the copy count as used, so the compiler cannot remove it as dead work.
    benchmark::DoNotOptimize(copy.data());
  }
  // The total over all iterations lets the library print bytes per second. The lift benchmark
  // reports the same way on the same input, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SnapshotCopyBaseline)->Unit(benchmark::kMicrosecond);

void BM_LiftPeerSnapshot1000(benchmark::State& state) {
  ensureCoreInitialized();
  const auto bytes = snapshotBytes();
  for (auto _ : state) {
    state.PauseTiming();
    // Each lift gets a buffer of its own, filled while the clock is stopped. The timed part is
    // then the decoding and the release of the decoded peers, which die at the end of the
    // statement.
    const CoreBuffer buffer = copyToCoreBuffer(bytes);
    state.ResumeTiming();
    benchmark::DoNotOptimize(liftValue<std::vector<PeerInfo>>(buffer));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LiftPeerSnapshot1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
