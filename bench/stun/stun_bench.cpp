// STUN parse-and-dispatch per datagram on one socket shared by 1 or 100 ICE agents. The
// baseline is the obvious design: every agent parses the datagram and asks whether it is its
// own. Ours parses once and routes through the demultiplexer.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "lib/ice/demux.h"
#include "lib/stun/builder.h"
#include "lib/stun/classify.h"
#include "lib/stun/crypto.h"

namespace {

using ice::Agent;
using ice::Credentials;
using stun::SocketAddress;

struct Fixture {
  std::vector<std::unique_ptr<Agent>> agents;
  std::vector<std::vector<std::uint8_t>> datagrams;  // one check per agent
  ice::Demux demux;
  SocketAddress local = *SocketAddress::parse("10.0.0.1:51820");
  SocketAddress remote = *SocketAddress::parse("198.51.100.7:40000");

  explicit Fixture(int n) {
    for (int i = 0; i < n; ++i) {
      auto remote_creds = Credentials::random();
      auto a = std::make_unique<Agent>(Credentials::random());
      a->set_remote_credentials(remote_creds);
      a->add_local_candidate(ice::Candidate::host(local));
      const auto& mine = a->local_credentials();
      stun::MessageBuilder b(stun::method::kBinding, stun::Class::Request,
                             stun::random_transaction_id());
      auto pwd = mine.pwd.reveal();
      b.add_text(stun::attr::kUsername, mine.ufrag + ":" + remote_creds.ufrag)
          .add_u32(stun::attr::kPriority, 1862270975)
          .add_u64(stun::attr::kIceControlling, 0x1234)
          .add_message_integrity({reinterpret_cast<const std::uint8_t*>(pwd.data()), pwd.size()})
          .add_fingerprint();
      datagrams.push_back(b.take());
      demux.insert(a.get());
      agents.push_back(std::move(a));
    }
  }
};

// Baseline: each agent parses every datagram and checks ownership.
void BM_EveryAgentParses(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& d = f.datagrams[i++ % f.datagrams.size()];
    Agent* owner = nullptr;
    for (auto& a : f.agents) {
      if (stun::classify(d) != stun::DatagramKind::Stun) continue;
      auto m = stun::Message::parse(d);
      if (m && a->owns(*m)) owner = a.get();
    }
    benchmark::DoNotOptimize(owner);
  }
  state.SetLabel("baseline");
}

// Ours: classify, parse once, route.
void BM_ParseOnceAndRoute(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& d = f.datagrams[i++ % f.datagrams.size()];
    Agent* owner = nullptr;
    if (stun::classify(d) == stun::DatagramKind::Stun) {
      if (auto m = stun::Message::parse(d)) owner = f.demux.route(*m);
    }
    benchmark::DoNotOptimize(owner);
  }
}

// Ours, end to end: route, authenticate, and answer the check (HMAC twice, response built).
void BM_ParseRouteAndAnswer(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  const auto now = ice::Instant{} + std::chrono::hours(1);
  for (auto _ : state) {
    const auto& d = f.datagrams[i++ % f.datagrams.size()];
    auto m = stun::Message::parse(d);
    Agent* owner = f.demux.route(*m);
    owner->handle_stun(now, f.remote, f.local, *m);
    while (auto t = owner->poll_transmit()) benchmark::DoNotOptimize(t->bytes.data());
    while (owner->poll_event()) {
    }
  }
}

BENCHMARK(BM_EveryAgentParses)->Arg(1)->Arg(100);
BENCHMARK(BM_ParseOnceAndRoute)->Arg(1)->Arg(100);
BENCHMARK(BM_ParseRouteAndAnswer)->Arg(1)->Arg(100);

}  // namespace
BENCHMARK_MAIN();
