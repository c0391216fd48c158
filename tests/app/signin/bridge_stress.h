// Random interleavings of deliveries, limits with yes or no claims, cancellation and new
// attempts from two threads, `rounds` times: every wait resumes exactly once. Shared by the long
// run and the short one that fits under the thread sanitizer.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/signin/auth_hold_bridge.h"

namespace orvane::app::testing {

struct ManualTimers {
  std::mutex lock;
  std::vector<std::function<void()>> armed;
  AuthHoldBridge::TimeoutScheduler scheduler() {
    return [this](std::uint64_t, std::function<void()> action) {
      std::lock_guard guard(lock);
      armed.push_back(std::move(action));
    };
  }
  void fire(std::size_t i) {
    std::function<void()> action;
    {
      std::lock_guard guard(lock);
      action = armed.at(i);
    }
    action();
  }
};

inline void runBridgeStress(int rounds) {
  namespace asio = boost::asio;
  using contract::reply::Ok;
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  std::mt19937 rng(20261214);
  std::atomic<int> resumed{0};
  std::atomic<int> twice{0};
  int started = 0;
  for (int round = 0; round < rounds; ++round) {
    ManualTimers timers;
    auto bridge = AuthHoldBridge::make(timers.scheduler());
    auto a = bridge->beginAttempt();
    std::atomic<int> parked{0};
    auto count = std::make_shared<std::array<std::atomic<int>, 2>>();
    for (int k = 0; k < 2; ++k) {
      bool claimYes = rng() % 2;
      asio::co_spawn(
          ctx,
          [bridge, a, k, claimYes, count, &resumed, &twice,
           &parked]() -> asio::awaitable<void> {
            auto claim = [claimYes] { return claimYes; };
            ++parked;
            auto op = k == 0 ? bridge->awaitAuthorizationUrl(a, 1, claim)
                             : bridge->awaitResult(a, 1, claim);
            co_await std::move(op);
            if ((*count)[k].fetch_add(1) > 0) ++twice;
            ++resumed;
          },
          asio::detached);
      ++started;
    }
    while (parked.load() < 2) std::this_thread::yield();
    // Let both waits park (or answer) before the race: a wait is parked once its limit is armed
    // or it has resumed.
    for (;;) {
      std::size_t armed;
      {
        std::lock_guard g(timers.lock);
        armed = timers.armed.size();
      }
      int done = (*count)[0].load() + (*count)[1].load();
      if (armed + static_cast<std::size_t>(done) >= 2) break;
      std::this_thread::yield();
    }
    std::size_t armed;
    {
      std::lock_guard g(timers.lock);
      armed = timers.armed.size();
    }
    std::vector<std::function<void()>> ops;
    ops.push_back([&] { bridge->deliverAuthorizationUrl("https://u", a); });
    ops.push_back([&] { bridge->deliverResult(Ok{}, a); });
    for (std::size_t i = 0; i < armed; ++i) ops.push_back([&, i] { timers.fire(i); });
    if (rng() % 3 == 0) ops.push_back([&] { bridge->cancel(a); });
    if (rng() % 3 == 0) ops.push_back([&] { bridge->beginAttempt(); });
    std::shuffle(ops.begin(), ops.end(), rng);
    auto half = ops.begin() + static_cast<std::ptrdiff_t>(ops.size() / 2);
    std::vector<std::function<void()>> left(ops.begin(), half), right(half, ops.end());
    std::thread other([&] {
      for (auto& op : right) op();
    });
    for (auto& op : left) op();
    other.join();
    // Anything a declined claim left parked ends here.
    bridge->beginAttempt();
    while ((*count)[0].load() + (*count)[1].load() < 2) std::this_thread::yield();
  }
  guard.reset();
  runner.join();
  EXPECT_EQ(resumed.load(), started);
  EXPECT_EQ(twice.load(), 0);
}

}  // namespace orvane::app::testing
