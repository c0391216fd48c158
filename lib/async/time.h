// Timers against an injectable Clock. With a ManualClock, waiters wake when the test advances
// the clock; with any other clock, a steady timer fires at the same distance in real time.
#pragma once

#include <memory>
#include <stop_token>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tl/expected.hpp>

#include "lib/async/clock.h"

namespace async {

// Cancellable: an aborted task stops waiting at once.
boost::asio::awaitable<void> sleep_until(const Clock& clock, SteadyTime deadline);
boost::asio::awaitable<void> sleep_for(const Clock& clock, Duration duration);

// For plain threads: blocks until `clock` reaches `deadline`. False when `stop` was requested
// first.
bool block_until(const Clock& clock, SteadyTime deadline, std::stop_token stop = {});

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// Runs `operation` with a time limit; on time-out the operation is cancelled.
template <typename T>
boost::asio::awaitable<tl::expected<T, TimedOut>> with_timeout(
    const Clock& clock, Duration limit, boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto result = co_await (std::move(operation) || sleep_for(clock, limit));
  if (result.index() == 1) co_return tl::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return tl::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(result));
  }
}

// Ticks every `period`. Ticks missed while nobody waited (a slow consumer, a jump of the clock)
// are skipped, not delivered in a burst: the next tick is the first scheduled one after now.
class Interval {
 public:
  // The first tick is due at once.
  Interval(std::shared_ptr<const Clock> clock, Duration period);
  Interval(std::shared_ptr<const Clock> clock, SteadyTime first, Duration period);

  // Waits for the next tick and returns the time it was scheduled for.
  boost::asio::awaitable<SteadyTime> tick();
  // The next tick comes one period from now.
  void reset();
  SteadyTime next() const { return next_; }
  Duration period() const { return period_; }

 private:
  std::shared_ptr<const Clock> clock_;
  SteadyTime next_;
  Duration period_;
};

// A deadline as a source for `select`.
class Deadline {
 public:
  Deadline(std::shared_ptr<const Clock> clock, SteadyTime at) : clock_(std::move(clock)), at_(at) {}
  bool ready() const { return clock_->now() >= at_; }
  boost::asio::awaitable<void> wait_ready() const { return sleep_until(*clock_, at_); }
  SteadyTime at() const { return at_; }

 private:
  std::shared_ptr<const Clock> clock_;
  SteadyTime at_;
};

}  // namespace async
