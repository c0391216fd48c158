// Session orchestrator figures on the scripted core, each beside a baseline of the same run:
//   - start to completion: a setup-key start whose core configures the tunnel at once, from the
//     start call to the operating system's completion; baseline: the same scripted core calls made
//     directly, without the orchestrator;
//   - stop: a stop with a running datapath, to its answer; baseline: one round trip onto the
//     runtime and back.
// Prints p50/p95/max in milliseconds. Budgets: start p95 at most 50 ms beyond the baseline, stop
// under 200 ms.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/async/runtime.h"
#include "platform/orchestrator/orchestrator.h"
#include "tests/support/scripted_core/scripted_core_objects.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

struct Figures {
  double p50, p95, max;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.95), ms.back()};
}

void print(const char* name, const Figures& f) {
  std::printf("%-34s p50 %8.3f ms  p95 %8.3f ms  max %8.3f ms\n", name, f.p50, f.p95, f.max);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
};

struct Rig {
  std::shared_ptr<testing::ScriptedCoreFactory> core = std::make_shared<testing::ScriptedCoreFactory>();
  std::shared_ptr<provider::Orchestrator> orchestrator;
  Completion completion;
  int tun = -1;

  Rig(async::Runtime& runtime, const std::filesystem::path& dir) {
    provider::Orchestrator::Options options;
    options.pool = runtime.executor();
    options.core = core;
    options.defaultManagementUrl = "https://mgmt.example.test";
    auto& hooks = options.hooks;
    hooks.containerDirectory = [dir]() -> provider::CoreResult<std::filesystem::path> { return dir; };
    hooks.applyTunnelSettings = [](const provider::api::TunnelConfig&) -> provider::CoreResult<void> { return {}; };
    tun = ::dup(0);
    hooks.tunnelDescriptor = [this]() -> std::optional<int> { return tun; };
    hooks.protectDatapathSocket = [](std::int32_t) { return true; };
    hooks.protectAuthSocket = [](std::int32_t) { return true; };
    orchestrator = provider::Orchestrator::make(std::move(options));
    orchestrator->beginStart(std::make_shared<provider::StartCompletionGate>([this](std::optional<host::ipc::Error>) {
      std::lock_guard guard(completion.mutex);
      completion.done = true;
      completion.cv.notify_all();
    }));
  }
  ~Rig() {
    if (tun >= 0) ::close(tun);
  }
};

// The core configures the tunnel from its own thread once the run began.
void configureFromCore(testing::ScriptedClient& client) {
  provider::api::TunnelConfig config;
  config.address = "100.64.0.7/16";
  config.mtu = 1280;
  std::thread([&] {
    auto fd = client.platform->configureTunnel(config);
    if (fd) ::close(*fd);
  }).join();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  async::Runtime runtime{"orvane-provider", 2};
  auto dir = std::filesystem::temp_directory_path() / ("orchestrator-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  std::vector<double> baseline, start, hop, stop;
  for (int i = 0; i < runs; ++i) {
    // Baseline: the scripted calls of a setup-key start, made directly.
    {
      testing::ScriptedCoreFactory core;
      auto begun = Clock::now();
      auto profile = core.openProfile(dir / "orvane.cfg");
      (void)(*profile)->ensureDeviceIdentity();
      (void)(*(*profile)->preferences())->getManagementUrl();
      auto auth = core.authClientFromProfile(*profile, {}, nullptr, nullptr);
      (void)runtime.block_on((*auth)->loginSetupKey("key", "device"));
      auto client = core.clientFromProfile(*profile, "0.0.0.0:0", dir, {}, nullptr);
      (void)(*client)->setExitNodeRoutingEnabledForNextRun(false);
      baseline.push_back(since(begun));
    }
    Rig rig(runtime, dir);
    auto begun = Clock::now();
    runtime.block_on(rig.orchestrator->start("https://mgmt.example.test", "bench-setup-key", "bench"));
    auto clients = rig.core->clients();
    if (clients.size() != 1) {
      std::fprintf(stderr, "start did not build a client\n");
      return 1;
    }
    configureFromCore(*clients.front());
    rig.completion.wait();
    start.push_back(since(begun));

    begun = Clock::now();
    runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
    hop.push_back(since(begun));
    begun = Clock::now();
    if (!runtime.block_on(rig.orchestrator->stopSession())) {
      std::fprintf(stderr, "stop failed\n");
      return 1;
    }
    stop.push_back(since(begun));
  }
  std::filesystem::remove_all(dir);

  std::printf("%d runs, scripted core, 2 runtime threads\n", runs);
  print("baseline: scripted start calls", figures(baseline));
  print("start to completion", figures(start));
  print("baseline: runtime round trip", figures(hop));
  print("stop with a running datapath", figures(stop));
  auto s = figures(start), b = figures(baseline);
  std::printf("start p95 beyond the script: %.3f ms (budget 50 ms); stop p95 %.3f ms (budget 200 ms)\n",
              s.p95 - b.p95, figures(stop).p95);
  return 0;
}
