/*
 * Gives coroutines one awaitable timer over either a real or a manual clock, both built on an Asio
 * steady timer. With a manual clock the Asio timer never expires by itself: a callback registered
 * with the clock cancels it and sets a flag. The state sits behind a shared_ptr that a deadline
 * wait copies, so the wait can still finish after the owning timer is destroyed.
 */
#include "lib/grpc/clock_timer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/manual_clock.h"

namespace rpc {

namespace asio = boost::asio;

struct ClockTimer::State {
  explicit State(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool fired = false;
  async::ManualClock::Registration registration;
};

ClockTimer::ClockTimer(asio::any_io_executor executor, std::shared_ptr<async::Clock> clock)
    : state_(std::make_shared<State>(executor)), clock_(std::move(clock)) {}

ClockTimer::~ClockTimer() {
  state_->registration.cancel();
  state_->timer.cancel();
}

asio::awaitable<bool> ClockTimer::wait_until(async::SteadyTime deadline) {
  auto state = state_;
  state->fired = false;
  if (auto* manual = dynamic_cast<async::ManualClock*>(clock_.get())) {
    state->timer.expires_at(std::chrono::steady_clock::time_point::max());
    std::weak_ptr<State> weak = state;
    auto executor = state->timer.get_executor();
    // The callback holds only a weak_ptr, because the state owns this registration and a strong
    // one would form a cycle. Posting moves the wake-up onto the timer's executor.
    state->registration = manual->call_at(deadline, [weak, executor] {
      asio::post(executor, [weak] {
        if (auto s = weak.lock()) {
          s->fired = true;
          s->timer.cancel();
        }
      });
    });
  } else {
    state->timer.expires_after(deadline - clock_->now());
  }
  boost::system::error_code ec;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  state->registration.cancel();
  // A manual deadline ends in a cancelled wait, so `fired` tells it apart from a plain `cancel`.
  co_return state->fired || !ec;
}

asio::awaitable<void> ClockTimer::wait() {
  state_->registration.cancel();
  // Setting the expiry cancels pending waits: several waiters would wake each other forever.
  if (state_->timer.expiry() != std::chrono::steady_clock::time_point::max())
    state_->timer.expires_at(std::chrono::steady_clock::time_point::max());
  boost::system::error_code ec;
  co_await state_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void ClockTimer::cancel() {
  state_->timer.cancel();
}

}  // namespace rpc
