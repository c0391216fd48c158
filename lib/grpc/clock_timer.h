// A timer that follows an injectable clock: the real clock maps onto an Asio steady timer, a
// manual clock wakes it when a test advances time. The waiter can also be woken early by
// `cancel`, which makes it a cheap event for single-strand state machines.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/async/clock.h"

namespace rpc {

class ClockTimer {
 public:
  ClockTimer(boost::asio::any_io_executor executor, std::shared_ptr<async::Clock> clock);
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // True when `deadline` was reached, false when woken by `cancel` (or by cancellation of the
  // awaiting coroutine). One waiter at a time.
  boost::asio::awaitable<bool> wait_until(async::SteadyTime deadline);
  // Waits without a deadline until `cancel`; any number may wait at once.
  boost::asio::awaitable<void> wait();
  void cancel();

  const async::Clock& clock() const { return *clock_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<async::Clock> clock_;
};

}  // namespace rpc
