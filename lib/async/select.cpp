#include "lib/async/select.h"

#include <atomic>
#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/async/manual_clock.h"

namespace async {

namespace asio = boost::asio;

namespace detail {

std::size_t random_index(std::size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

}  // namespace detail

asio::awaitable<bool> sleep_until_quiet(const Clock& clock, SteadyTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto due = std::make_shared<std::atomic<bool>>(false);
  ManualClock::Registration registration;
  if (const auto* manual = dynamic_cast<const ManualClock*>(&clock)) {
    // The clock fires on the thread that advances it; the timer, which only stands for the
    // wait, is cancelled on the coroutine's own strand. A firing before the wait has begun is
    // posted behind it, so it is never lost.
    timer->expires_at(std::chrono::steady_clock::time_point::max());
    registration = manual->call_at(deadline, [due, executor, weak = std::weak_ptr(timer)] {
      due->store(true);
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  } else {
    timer->expires_at(std::chrono::steady_clock::now() + (deadline - clock.now()));
  }
  auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return due->load() || !error;
}

}  // namespace async
