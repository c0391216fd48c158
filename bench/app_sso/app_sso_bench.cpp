// Sign-in wait bridge: from a delivery to the resumption of the wait parked for it, on the
// context thread that runs the waiter. Baseline: a bare post to that thread, same run.
// Budget: delivery p99 under 50 µs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/signin/auth_hold_bridge.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Sorts the caller's vector in place and treats the values as nanoseconds. With 20,000 samples it
// reads elements 10,000 and 19,800. At least one sample is needed.
void percentiles(benchmark::State& state, std::vector<std::int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
}

// Member order matters: the guard exists before the thread starts, so run() cannot return early
// for lack of work. The destructor releases the guard first, as join() would otherwise wait
// forever.
struct Loop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
  std::thread thread{[this] { ctx.run(); }};
  ~Loop() {
    guard.reset();
    thread.join();
  }
};

void BM_BarePost(benchmark::State& state) {
  Loop loop;
  std::vector<std::int64_t> ns;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    Clock::time_point resumed;
    auto t0 = Clock::now();
    asio::post(loop.ctx, [&] {
      resumed = Clock::now();
      // Set last: the atomic store makes the plain write to resumed visible to the spinning
      // thread, and after it the handler touches none of the iteration's locals.
      done = true;
    });
    // Spins instead of blocking, so the measuring thread adds no wake-up delay of its own.
    while (!done.load()) {
    }
    ns.push_back((resumed - t0).count());
  }
  percentiles(state, ns);
}

void BM_BridgeDeliveryToParkedWait(benchmark::State& state) {
  Loop loop;
  // Counts calls to the function given to the bridge. The benchmark uses it as the sign that the
  // wait has been set up.
  std::atomic<int> armed{0};
  auto bridge = orvane::app::AuthHoldBridge::make(
      [&](std::uint64_t, std::function<void()>) { ++armed; });
  std::vector<std::int64_t> ns;
  for (auto _ : state) {
    auto attempt = bridge->beginAttempt();
    std::atomic<bool> done{false};
    Clock::time_point resumed;
    // Read before the coroutine is spawned. Read afterwards, it could already include this
    // iteration's increment, and the loop below would never end.
    int before = armed.load();
    asio::co_spawn(
        loop.ctx,
        [&, attempt]() -> asio::awaitable<void> {
          auto wait = bridge->awaitResult(attempt, 1'000'000'000, {});
          co_await std::move(wait);
          resumed = Clock::now();
          done = true;
        },
        asio::detached);
    while (armed.load() == before) {
    }
    // The clock starts only once the wait is armed, so spawning the coroutine and setting up the
    // wait stay out of the sample.
    auto t0 = Clock::now();
    bridge->deliverResult(orvane::contract::reply::Ok{}, attempt);
    while (!done.load()) {
    }
    ns.push_back((resumed - t0).count());
  }
  percentiles(state, ns);
}

}  // namespace

BENCHMARK(BM_BarePost)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_BridgeDeliveryToParkedWait)->Iterations(20000)->UseRealTime();
BENCHMARK_MAIN();
