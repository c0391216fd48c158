/*
 * Blocks threads and runs delayed blocks, against real time or a ManualClock found by
 * dynamic_cast. Real-time blocks go into one queue ordered by deadline, which a single detached
 * thread drains; manual ones are registered with their clock. Both shared objects are built on
 * first use and never destroyed, so the detached thread cannot outlive what it uses.
 */
#include "platform/orchestrator/network/wait.h"

#include <map>
#include <thread>
#include <vector>

#include "lib/async/manual_clock.h"

namespace orvane::provider {

void ClockSemaphore::signal() {
  {
    std::lock_guard guard(lock_);
    ++count_;
  }
  // Wakes every waiter, but each rechecks count_ under lock_, so one signal lets one wait succeed.
  cv_.notify_all();
}

bool ClockSemaphore::waitUntil(const async::Clock& clock, async::SteadyTime deadline) {
  std::unique_lock guard(lock_);
  if (const auto* manual = dynamic_cast<const async::ManualClock*>(&clock)) {
    bool expired = false;
    // The callback takes lock_, so it is not held while registering. The callback also refers to
    // expired on this stack, so the registration must not outlive this call.
    guard.unlock();
    auto registration = manual->call_at(deadline, [&] {
      std::lock_guard inner(lock_);
      expired = true;
      cv_.notify_all();
    });
    guard.lock();
    cv_.wait(guard, [&] { return count_ > 0 || expired; });
    bool signalled = count_ > 0;
    if (signalled) --count_;
    guard.unlock();
    registration.cancel();
    return signalled;
  }
  bool signalled = cv_.wait_until(guard, deadline, [&] { return count_ > 0; });
  if (signalled) --count_;
  return signalled;
}

namespace {

// One thread for every real-time block of the process; it lives as long as the process.
struct RealTimeQueue {
  std::mutex lock;
  std::condition_variable cv;
  std::multimap<async::SteadyTime, std::function<void()>> blocks;

  static RealTimeQueue& shared() {
    static RealTimeQueue* queue = [] {
      auto* q = new RealTimeQueue;
      std::thread([q] { q->run(); }).detach();
      return q;
    }();
    return *queue;
  }

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      if (blocks.empty()) {
        cv.wait(guard);
        continue;
      }
      auto first = blocks.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // A new, earlier deadline wakes this wait, and the loop then picks the first entry afresh.
        cv.wait_until(guard, first->first);
        continue;
      }
      // Moved out and erased before the unlock, so a block may itself call runAfter. Blocks run
      // one at a time: a slow one delays the rest, and an exception escaping one ends the process.
      auto block = std::move(first->second);
      blocks.erase(first);
      guard.unlock();
      block();
      guard.lock();
    }
  }
};

// Registrations with manual clocks stay alive until they fired; fired ones are swept on the
// next call.
struct ManualRegistrations {
  std::mutex lock;
  std::vector<async::ManualClock::Registration> live;
  static ManualRegistrations& shared() {
    static auto* registrations = new ManualRegistrations;
    return *registrations;
  }
};

}  // namespace

void runAfter(const std::shared_ptr<const async::Clock>& clock, async::SteadyTime deadline,
              std::function<void()> block) {
  if (const auto* manual = dynamic_cast<const async::ManualClock*>(clock.get())) {
    if (manual->now() >= deadline) {
      // Not on the caller's stack: callers may hold locks the block takes.
      auto& queue = RealTimeQueue::shared();
      {
        std::lock_guard guard(queue.lock);
        queue.blocks.emplace(std::chrono::steady_clock::now(), std::move(block));
      }
      queue.cv.notify_all();
      return;
    }
    auto registration = manual->call_at(deadline, std::move(block));
    auto& registrations = ManualRegistrations::shared();
    std::lock_guard guard(registrations.lock);
    std::erase_if(registrations.live, [](const auto& r) { return !r.active(); });
    registrations.live.push_back(std::move(registration));
    return;
  }
  auto& queue = RealTimeQueue::shared();
  // Carries the remaining time over to the steady clock: with clock at 10 s and deadline at 12 s,
  // the block is due 2 s from now.
  auto realDeadline = std::chrono::steady_clock::now() + (deadline - clock->now());
  {
    std::lock_guard guard(queue.lock);
    queue.blocks.emplace(realDeadline, std::move(block));
  }
  queue.cv.notify_all();
}

}  // namespace orvane::provider
