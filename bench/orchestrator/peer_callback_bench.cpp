// The core's peer-update callback with 1,000 peers while status readers take the latest facts,
// measured on the orchestrator itself (its onPeersUpdate and latest()), beside the earlier form of
// the same run: the latest facts holding the peers by value, so every reader copied all 1,000
// peers under the latest-state lock. Each is measured with no reader (baseline) and with readers.
// Prints p50/p99/max in microseconds; the figure to watch is p99 with readers (budget 200 µs).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/runtime.h"
#include "platform/orchestrator/orchestrator.h"
#include "tests/support/scripted_core/scripted_core_objects.h"

namespace {

using namespace orvane;
namespace api = provider::api;
using Clock = std::chrono::steady_clock;

std::vector<api::PeerInfo> peers(int n, int round) {
  std::vector<api::PeerInfo> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].publicKey = "peer-key-" + std::to_string(i) + "-" + std::to_string(round) + std::string(24, 'k');
    out[i].ip = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    out[i].fqdn = "peer" + std::to_string(i) + ".corp.example";
    out[i].connectionStatus = api::PeerConnectionStatus::connected;
    out[i].routedNetworks = {"100.96.0.0/16"};
    out[i].txBytes = i;
  }
  return out;
}

// The earlier form: the peers by value in the latest facts.
struct EarlierLatest {
  provider::api::SessionState sessionState = provider::api::SessionState::idle;
  std::optional<std::string> deviceAddress;
  std::vector<api::PeerInfo> peers;
};
struct Earlier {
  std::mutex refsLock;
  std::optional<std::string> dnsSession;
  std::mutex latestLock;
  EarlierLatest latest;
  void onPeersUpdate(std::vector<api::PeerInfo> list) {
    std::vector<api::PeerInfo> replaced;
    {
      std::lock_guard refs(refsLock);
      std::lock_guard guard(latestLock);
      replaced = std::exchange(latest.peers, std::move(list));
    }
  }
  std::size_t read() {
    EarlierLatest copy;
    {
      std::lock_guard guard(latestLock);
      copy = latest;
    }
    return copy.peers.size();
  }
};

struct Current {
  std::shared_ptr<provider::Orchestrator> orchestrator;
  void onPeersUpdate(std::vector<api::PeerInfo> list) { orchestrator->onPeersUpdate(std::move(list), std::nullopt); }
  std::size_t read() { return orchestrator->latest().peers.size(); }
};

template <typename Subject>
void run(const char* name, Subject& subject, int readers, int rounds) {
  std::atomic<bool> stop{false};
  std::atomic<long> snapshots{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto n = subject.read();
        asm volatile("" : : "g"(n) : "memory");
        snapshots.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::vector<std::vector<api::PeerInfo>> inputs;
  for (int i = 0; i < rounds; ++i) inputs.push_back(peers(1000, i));
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    subject.onPeersUpdate(std::move(inputs[i]));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("1000-peer callback %-28s readers=%d p50=%8.1fus p99=%8.1fus max=%8.1fus snapshots=%ld\n", name,
              readers, at(0.5), at(0.99), micros.back(), snapshots.load());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  async::Runtime runtime{"orvane-provider", 2};
  provider::Orchestrator::Options options;
  options.pool = runtime.executor();
  options.core = std::make_shared<testing::ScriptedCoreFactory>();
  Current current{provider::Orchestrator::make(std::move(options))};
  Earlier earlier;
  for (int readers : {0, 2}) {
    run("earlier: peers copied", earlier, readers, rounds);
    run("orchestrator: shared list", current, readers, rounds);
  }
  return 0;
}
