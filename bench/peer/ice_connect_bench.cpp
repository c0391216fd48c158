// ICE to connected, from the second start of a session to both sides ready, over 20 runs in two
// network namespaces: the host path and the RelayOnly path of our drivers, beside two bare ICE
// agents on the same veth pair (the baseline for the host path; the relayed path's budget is the
// 2 s hold-down plus one allocation plus 200 ms). Needs root; skipped otherwise.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/virarov/peer/socket/shared_udp_socket.h"
#include "lib/ice/agent.h"
#include "tests/interop/peer/ice_pair.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvane::virarov::ice_pair::SideResult;

constexpr int kRuns = 20;

// Takes the samples by value, so the sort leaves the caller's list alone. With no sample there is
// nothing to index, and the benchmark is marked as skipped with an error instead.
void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) {
    state.SkipWithError("no run connected");
    return;
  }
  std::sort(ms.begin(), ms.end());
  // With 20 samples this is index 10, the eleventh smallest, so an even count gives the upper of
  // the two middle values.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With 20 samples, 20 * 99 / 100 is 19, the largest one. Up to 100 samples the p99 is therefore
  // simply the maximum.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["runs"] = static_cast<double>(ms.size());
}

// Measures from the later start to the later ready time. Starts at 10 and 40 ms with ready times
// of 300 and 320 ms give 280 ms. Both sides must have become ready, or a ready time means nothing.
double since_second_start(const SideResult& a, const SideResult& b) {
  const auto start = std::max(a.started, b.started);
  const auto ready = std::max(a.ready_at, b.ready_at);
  return std::chrono::duration<double, std::milli>(ready - start).count();
}

void BM_DriversConnect(benchmark::State& state) {
  if (auto reason = support::netns::unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  // Argument 0 runs the host path and argument 1 the relayed one, matching the two Arg calls at
  // the registration.
  const bool relay = state.range(0) == 1;
  std::vector<double> ms;
  // Registered with Iterations(1), so this body runs once and the inner loop makes the 20 runs.
  // The library's own time covers the whole batch; the counters hold the figures per connection.
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      SideResult a, b;
      orvane::virarov::ice_pair::run_pair(relay, a, b);
      // A run that fails on either side adds no sample and shows only as a lower "runs" counter.
      if (a.ready && b.ready) ms.push_back(since_second_start(a, b));
    }
  }
  report(state, ms);
}
BENCHMARK(BM_DriversConnect)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Two bare agents exchanging one host candidate each over a veth pair.
struct Bare {
  // Borrowed: the namespace belongs to the veth pair, which must outlive the thread that runs this
  // agent.
  const support::netns::Namespace* ns;
  std::string address;
  bool controlling;
  ice::Credentials local, remote;
  // Guards inbox, which the other side's thread fills and this side's thread drains.
  std::mutex mutex;
  std::deque<ice::Candidate> inbox;
  Bare* other = nullptr;
  Clock::time_point started{}, nominated{};
  // Set after nominated is written, so a thread that sees true may also read the time.
  std::atomic<bool> done{false};
};

void run_bare(Bare& me, std::atomic<bool>& stop) {
  // Must come before the bind: a Linux socket belongs to the network namespace its thread is in
  // when it is created.
  me.ns->enter_this_thread();
  auto bound = orvane::virarov::peer::socket::bind_shared_udp(
      *stun::SocketAddress::parse("0.0.0.0:0"), orvane::virarov::peer::socket::noop_protect());
  // Leaves done false, so the waiting loop runs to its 20 s limit and the run yields no sample.
  if (!bound) return;
  auto socket = *bound;
  (void)socket->set_nonblocking(true);
  // The socket is bound to the wildcard address with a port chosen by the kernel, so the candidate
  // joins the veth address with the port the socket reports.
  const stun::SocketAddress local{*stun::IpAddress::parse(me.address), socket->local_addr().port};
  ice::Agent agent(me.local);
  agent.set_timing(500ms, 4s, 3);
  agent.set_controlling(me.controlling);
  agent.set_remote_credentials(me.remote);
  me.started = Clock::now();
  if (auto c = agent.add_local_candidate(ice::Candidate::host(local))) {
    // Signalling is a direct push into the other side's inbox. It works even if that thread has
    // not started yet, since the candidate waits there until its first pass.
    std::lock_guard lock(me.other->mutex);
    me.other->inbox.push_back(*c);
  }
  std::array<std::uint8_t, 2048> buf;
  while (!stop) {
    // One time value serves the whole pass, for the timer check and for the messages received.
    const auto now = Clock::now();
    {
      std::lock_guard lock(me.mutex);
      for (auto& c : me.inbox) agent.add_remote_candidate(c);
      me.inbox.clear();
    }
    if (auto t = agent.poll_timeout(); t && now >= *t) agent.handle_timeout(now);
    while (auto tx = agent.poll_transmit()) (void)socket->send_to(tx->bytes, tx->destination);
    while (auto got = socket->recv_from(buf)) {
      auto m = stun::Message::parse(std::span(buf.data(), got->len));
      if (m) agent.handle_stun(now, got->source, local, *m);
    }
    while (auto e = agent.poll_event()) {
      // Only the first nomination counts; a later one must not move the recorded time.
      if (std::holds_alternative<ice::events::NominatedSend>(*e) && !me.done) {
        me.nominated = Clock::now();
        me.done = true;
      }
    }
    // The pause sets the resolution: a packet arriving during it waits for the next pass, so each
    // exchange can add about a millisecond.
    std::this_thread::sleep_for(1ms);
  }
}

void BM_BareAgentsConnect(benchmark::State& state) {
  if (auto reason = support::netns::unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      auto veth = support::netns::make_veth_pair("bare");
      // Each side's local credentials are the other's remote ones, so the two are passed in
      // opposite order below, and only a is controlling.
      const auto ca = ice::Credentials::random(), cb = ice::Credentials::random();
      Bare a{&veth.a, veth.a_address, true, ca, cb};
      Bare b{&veth.b, veth.b_address, false, cb, ca};
      a.other = &b;
      b.other = &a;
      std::atomic<bool> stop{false};
      std::thread ta([&] { run_bare(a, stop); });
      std::thread tb([&] { run_bare(b, stop); });
      const auto end = Clock::now() + 20s;
      while (!(a.done && b.done) && Clock::now() < end) std::this_thread::sleep_for(1ms);
      // Both threads loop until this is set, so it has to precede the joins, also when the time
      // limit ended the wait.
      stop = true;
      ta.join();
      tb.join();
      if (a.done && b.done) {
        ms.push_back(std::chrono::duration<double, std::milli>(std::max(a.nominated, b.nominated) -
                                                               std::max(a.started, b.started))
                         .count());
      }
    }
  }
  report(state, ms);
}
BENCHMARK(BM_BareAgentsConnect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
