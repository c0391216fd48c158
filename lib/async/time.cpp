/*
 * Sleeps and ticks against a Clock, for coroutines and for plain threads. A ManualClock is
 * recognised by dynamic_cast and wakes the waiter through a callback registered with `call_at`;
 * for any other clock the remaining distance is moved onto the real steady clock. Interval builds
 * its schedule on `sleep_until`.
 */
#include "lib/async/time.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/detail/wait_list.h"
#include "lib/async/manual_clock.h"

namespace async {

namespace asio = boost::asio;

namespace {

struct ManualWait {
  std::mutex mutex;
  detail::WaitList waiters;
  bool due = false;
};

asio::awaitable<void> sleep_on_manual(const ManualClock& clock, SteadyTime deadline) {
  auto wait = std::make_shared<ManualWait>();
  // The callback shares ownership of the wait state, so it does not depend on the coroutine's
  // frame.
  auto registration = clock.call_at(deadline, [wait] {
    std::lock_guard lock(wait->mutex);
    wait->due = true;
    wait->waiters.notify_all();
  });
  co_await wait->waiters.wait(
      wait->mutex, [raw = wait.get()] { return raw->due; }, wait);
}

std::chrono::steady_clock::time_point real_deadline(const Clock& clock, SteadyTime deadline) {
  return std::chrono::steady_clock::now() + (deadline - clock.now());
}

}  // namespace

asio::awaitable<void> sleep_until(const Clock& clock, SteadyTime deadline) {
  if (const auto* manual = dynamic_cast<const ManualClock*>(&clock)) {
    co_await sleep_on_manual(*manual, deadline);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(real_deadline(clock, deadline));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(const Clock& clock, Duration duration) {
  // Not a coroutine itself, so the deadline counts from the call and not from the first await.
  return sleep_until(clock, clock.now() + duration);
}

bool block_until(const Clock& clock, SteadyTime deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool due = false;
  if (const auto* manual = dynamic_cast<const ManualClock*>(&clock)) {
    auto registration = manual->call_at(deadline, [&] {
      std::lock_guard lock(mutex);
      due = true;
      cv.notify_all();
    });
    // Locked only after `call_at`, because a callback run inside that call would deadlock on the
    // mutex.
    std::unique_lock lock(mutex);
    return cv.wait(lock, stop, [&] { return due; });
  }
  std::unique_lock lock(mutex);
  // The predicate is never true, so spurious wake-ups do not end the wait; only the deadline or a
  // stop does.
  cv.wait_until(lock, stop, real_deadline(clock, deadline), [] { return false; });
  return !stop.stop_requested();
}

Interval::Interval(std::shared_ptr<const Clock> clock, Duration period)
    : Interval(clock, clock->now(), period) {}

Interval::Interval(std::shared_ptr<const Clock> clock, SteadyTime first, Duration period)
    : clock_(std::move(clock)), next_(first), period_(period) {
  if (period_ <= Duration::zero()) throw std::invalid_argument("interval period must be positive");
}

asio::awaitable<SteadyTime> Interval::tick() {
  co_await sleep_until(*clock_, next_);
  // `next_` changes only after the sleep, so a cancelled tick keeps its place in the schedule.
  const auto scheduled = next_;
  const auto now = clock_->now();
  next_ = scheduled + period_;
  // Rounds up to whole periods, so the next tick is not before now. With period 10, scheduled 0
  // and now 35, `next_` is 10, (25 + 9) / 10 gives 3 periods, and it becomes 40.
  if (next_ < now) next_ += ((now - next_ + period_ - Duration(1)) / period_) * period_;
  co_return scheduled;
}

void Interval::reset() {
  next_ = clock_->now() + period_;
}

}  // namespace async
