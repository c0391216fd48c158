// The platform adapter's snapshot lock: how long a status read waits while the engine's peers
// hook swaps a new 1,000-peer list every 10 ms, beside the same read with no hook running.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/client/facade/platform_adapter.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace vp = virarov::model::platform;

// The update callbacks do nothing, so the hook's time holds no host work. configure_tunnel returns
// a fixed number without opening a descriptor.
class NullPlatform final : public orvane::Platform {
 public:
  bool protect_socket(std::int32_t) override { return true; }
  tl::expected<std::int32_t, OrvaneError> configure_tunnel(const types::TunnelConfig&) override {
    return 3;
  }
  void on_state_change(types::SessionState) override {}
  void on_peers_update(const std::vector<types::PeerInfo>&) override {}
  void on_networks_update(const std::vector<types::NetworkInfo>&) override {}
};

// Takes a copy, so sorting leaves the caller's samples in their order. There must be at least one
// sample. With 2,000 of them the results are the sorted values at indexes 1000 and 1980.
std::pair<double, double> p50_p99(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// The 200 us pause spreads 2,000 reads over at least 0.4 s, so they fall at many different points
// of the 10 ms swap cycle instead of all landing between two swaps.
std::vector<double> reads(facade::PlatformAdapter& adapter, int rounds) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto snapshot = adapter.peers();
    // The clock is read while the snapshot is still alive, so its destruction is not counted.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return us;
}

}  // namespace

int main() {
  auto adapter = std::make_shared<facade::PlatformAdapter>(std::make_shared<NullPlatform>());
  auto hooks = adapter->dispatcher_cache_hooks();
  std::vector<vp::PeerInfo> peers(1000);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    peers[i].public_key = "peer-key-" + std::to_string(i);
    peers[i].ip = "100.64.0.1";
    peers[i].fqdn = "peer.orvane.example";
    peers[i].routed_networks = {"100.80.0.0/16"};
    peers[i].local_endpoint = "198.18.0.1:51820";
    peers[i].remote_endpoint = "198.18.0.2:51820";
  }
  // Loads the list once before the idle reads, so that they copy 1,000 peers just as the busy ones
  // do.
  hooks.peers(peers);
  const auto [idle50, idle99] = p50_p99(reads(*adapter, 2000));

  std::atomic<bool> running{true};
  // Written only by the swapper thread and read only after the join, so it needs no lock. The
  // peers vector is shared too, but nobody changes it once the thread runs.
  std::vector<double> hook_us;
  std::thread swapper([&] {
    while (running.load()) {
      const auto start = Clock::now();
      hooks.peers(peers);
      hook_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      // The wait comes after the hook, so the real period is 10 ms plus the time the hook took.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto [busy50, busy99] = p50_p99(reads(*adapter, 2000));
  // The flag must be cleared before the join, or the thread would loop for ever, and the join must
  // come before hook_us is read.
  running = false;
  swapper.join();
  const auto [hook50, hook99] = p50_p99(hook_us);
  std::printf(
      "snapshot read while swapping every 10 ms  p50 %6.2f us  p99 %6.2f us | idle p50 %6.2f us  "
      "p99 %6.2f us\n",
      busy50, busy99, idle50, idle99);
  std::printf("peers hook (conversion outside the lock)   p50 %6.1f us  p99 %6.1f us\n", hook50,
              hook99);
  return 0;
}
