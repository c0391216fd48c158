// The peer-update callback with 1,000 peers while status readers copy the latest facts: the
// callback's acceptance under the session references, then the whole list into the latest state,
// as the core's callback thread runs it. Baseline: the same callback with no reader. Prints
// p50/p99/max in microseconds; the figure to watch is p99 with readers (budget 200 µs).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/orchestrator/latest_state.h"

namespace {

using orvane::provider::CorePeerInfo;
using orvane::provider::LatestState;
using Clock = std::chrono::steady_clock;

struct Boxes {
  std::mutex refsLock;
  std::optional<std::string> dnsSession = "session-1";
  std::mutex latestLock;
  LatestState latest;
};

std::vector<CorePeerInfo> peers(int n, int round) {
  std::vector<CorePeerInfo> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].publicKey = "peer-key-" + std::to_string(i) + "-" + std::to_string(round) + std::string(24, 'k');
    out[i].ip = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    out[i].fqdn = "peer" + std::to_string(i) + ".corp.example";
    out[i].connectionStatus = CorePeerInfo::Status::connected;
    out[i].routedNetworks = {"100.96.0.0/16"};
    out[i].txBytes = i;
  }
  return out;
}

// The callback body: accept under the references, replace the list under the latest state. The
// replaced list is freed either while the references are still held (the earlier form) or after
// both locks, as the orchestrator does.
bool onPeersUpdate(Boxes& boxes, std::vector<CorePeerInfo> list, const std::string& session, bool freeOutside) {
  orvane::provider::PeerList outside;
  {
    std::lock_guard refs(boxes.refsLock);
    if (boxes.dnsSession != session) return false;
    orvane::provider::PeerList old;
    {
      std::lock_guard latest(boxes.latestLock);
      old = std::exchange(boxes.latest.peers, orvane::provider::PeerList(std::move(list)));
    }
    if (freeOutside) outside = std::move(old);
  }
  return true;
}

void run(int readers, int rounds, bool freeOutside) {
  Boxes boxes;
  std::atomic<bool> stop{false};
  std::atomic<long> snapshots{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        LatestState copy;
        {
          std::lock_guard latest(boxes.latestLock);
          copy = boxes.latest;
        }
        // Keeps the copy from being optimised away.
        asm volatile("" : : "g"(copy.peers.items().data()) : "memory");
        snapshots.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::vector<std::vector<CorePeerInfo>> inputs;
  for (int i = 0; i < rounds; ++i) inputs.push_back(peers(1000, i));
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    onPeersUpdate(boxes, std::move(inputs[i]), "session-1", freeOutside);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("1000-peer callback %s readers=%d rounds=%d p50=%.1fus p99=%.1fus max=%.1fus snapshots=%ld\n",
              freeOutside ? "freed-outside-locks" : "freed-under-refs   ", readers, rounds, at(0.5), at(0.99),
              micros.back(), snapshots.load());
}

}  // namespace

int main() {
  for (bool freeOutside : {false, true}) {
    run(0, 500, freeOutside);  // baseline: no reader
    run(2, 500, freeOutside);
  }
  return 0;
}
