// Queueing a network map of 5,000 peers, 20,000 routes and 1,000 access rules through the
// engine handle, whose filter tracks 4,000 flows. The map's rules alternate between two sets,
// so every send installs a new policy and re-examines every flow. Beside it: compiling the same
// rules alone, and the longest time a would-be packet path waited for "policy" meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/virarov/control/policy_compiler.h"
#include "core/virarov/dataplane/filter/filter_authority.h"
#include "core/virarov/engine/handle/engine_handle.h"

namespace {

using namespace orvane::virarov;
namespace nm = orvane::mgmt_client::network_map;
using Clock = std::chrono::steady_clock;

constexpr int kPeers = 5'000;
constexpr int kRoutes = 20'000;
constexpr int kRules = 1'000;
// Fewer flows than peers, so each flow gets a peer of its own; raised above kPeers, flows would
// start to share peers.
constexpr int kFlows = 4'000;

std::string peer_key(int i) {
  return "peer-" + std::to_string(100000 + i);
}
// Starts at .2, since .1 is the local peer's address. The low byte of n is the last octet and the
// rest the third: i = 4999 gives n = 5001 and 100.64.19.137.
std::string peer_ip(int i) {
  const int n = i + 2;
  return "100.64." + std::to_string(n >> 8) + "." + std::to_string(n & 255);
}

// Two calls with different ports return lists that differ in every rule's port and in nothing
// else.
std::vector<model::netmap::FirewallRule> rules(std::uint32_t port) {
  std::vector<model::netmap::FirewallRule> out;
  for (int i = 0; i < kRules; ++i) {
    model::netmap::FirewallRule r;
    r.device_ip = peer_ip(i);
    r.direction.kind = i % 2 ? nm::Direction::Kind::Inbound : nm::Direction::Kind::Outbound;
    r.verdict.kind = nm::Verdict::Kind::Allow;
    r.protocol.kind = nm::Protocol::Kind::Tcp;
    r.port_match = {nm::PortMatch::Kind::Port, port, port};
    r.access_rule_id = "rule-" + std::to_string(i);
    out.push_back(std::move(r));
  }
  return out;
}

model::netmap::MapInput big_map() {
  model::netmap::MapInput m;
  m.local_peer =
      model::netmap::LocalPeerInput{.address = "100.64.0.1/10", .fqdn = "me.corp.example"};
  for (int i = 0; i < kPeers; ++i) {
    m.peers.push_back({peer_key(i), {peer_ip(i) + "/32"}, "", "", {}});
  }
  for (int i = 0; i < kRoutes; ++i) {
    model::netmap::RouteInput r;
    r.id = "r" + std::to_string(i);
    r.prefix = "172." + std::to_string(16 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) +
               "." + std::to_string(i & 255) + "/32";
    r.router_key = peer_key(i % kPeers);
    m.routes.push_back(std::move(r));
  }
  return m;
}

void add_flows(dataplane::policy_filter::PolicyLock& policy, int count) {
  auto filter = policy.lock();
  const auto local = *stun::IpAddress::parse("100.64.0.1");
  for (int i = 0; i < count; ++i) {
    orvane::virarov::dataplane::policy_filter::Flow flow;
    flow.peer = peer_key(i % kPeers);
    // The port keeps tuples distinct once peers repeat: i = 5000 is peer 0 again, but on port
    // 45000. The remainder caps it at 59999, within 16 bits.
    flow.tuple = {static_cast<std::uint16_t>(40000 + i % 20000), 443, local,
                  *stun::IpAddress::parse(peer_ip(i % kPeers)), 6};
    flow.outbound_allowed = true;
    filter->flows.push_back(std::move(flow));
  }
}

// Takes "policy" as the packet paths do, as often as it can, and keeps the longest wait.
class PolicyProber {
 public:
  explicit PolicyProber(dataplane::policy_filter::PolicyLock& policy)
      : policy_(policy), thread_([this] { loop(); }) {}
  ~PolicyProber() {
    stop_ = true;
    thread_.join();
  }
  double longest_wait_us() const { return longest_ns_.load() / 1000.0; }

 private:
  void loop() {
    while (!stop_) {
      const auto start = Clock::now();
      { auto filter = policy_.lock(); }
      const auto waited = (Clock::now() - start).count();
      // Only this thread writes the maximum, so a separate load and store loses no update; the
      // atomic is for the benchmark thread that reads it.
      if (waited > longest_ns_.load()) longest_ns_ = waited;
      std::this_thread::yield();
    }
  }
  dataplane::policy_filter::PolicyLock& policy_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> longest_ns_{0};
  // Declared last because members are initialised in this order, and the thread uses the other
  // three as soon as it starts.
  std::thread thread_;
};

void BM_CompilePolicyAlone(benchmark::State& state) {
  const auto a = rules(443);
  const auto b = rules(8443);
  bool flip = false;
  for (auto _ : state) {
    auto result = control::compile_policy(flip ? a : b, false, "100.64.0.1/10");
    benchmark::DoNotOptimize(result);
    flip = !flip;
  }
}

void BM_SendApplyMap(benchmark::State& state) {
  auto authority = std::make_shared<dataplane::policy_filter::FilterAuthority>();
  auto [handle, events] =
      engine::make_engine_handle(engine::EngineHandle::kQueueCapacity, authority);
  add_flows(*authority->filter(), static_cast<int>(state.range(0)));
  const auto base = big_map();
  const auto a = rules(443);
  const auto b = rules(8443);
  std::uint64_t serial = 1;
  PolicyProber prober(*authority->filter());
  for (auto _ : state) {
    // Untimed: taking out the map queued by the previous round, so that maps don't pile up in the
    // queue, and copying the base map, since the send consumes its event.
    state.PauseTiming();
    (void)events.try_recv();
    auto map = base;
    map.serial = serial++;
    // Reads the serial already incremented: map 1 sees 2 and takes b, map 2 sees 3 and takes a.
    map.firewall_rules = serial % 2 ? a : b;
    model::event::EngineEvent event = model::event::engine_event::ApplyMap{std::move(map)};
    state.ResumeTiming();
    auto sent = handle.try_send(std::move(event));
    if (!sent) state.SkipWithError("the queue refused the map");
  }
  // The prober also runs while timing is paused, so this is the longest wait since it started, not
  // only during the timed sends.
  state.counters["policy_longest_wait_us"] = prober.longest_wait_us();
  state.counters["flows"] = static_cast<double>(authority->filter()->lock()->flows.size());
}

BENCHMARK(BM_CompilePolicyAlone)->Unit(benchmark::kMillisecond);
// Wall time, so that a send blocked on a lock is charged for the wait. The run with no flows shows
// what the flows add to the other.
BENCHMARK(BM_SendApplyMap)->Arg(0)->Arg(kFlows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
