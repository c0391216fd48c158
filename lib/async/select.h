// Waits on several sources at once (channel and one-shot receivers, watch receivers, deadlines:
// anything with `ready()` and `wait_ready()` or `wait_ready_quiet()`) and names one that is
// ready. The check starts at a random source each time, so a busy source cannot starve the
// others.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/clock.h"

namespace async {

namespace detail {
// A uniformly drawn index below `count`, from a per-thread generator.
std::size_t random_index(std::size_t count);

// A branch of the wait. Every turn but the winner's cancels the others, so a source that can
// wait without throwing on cancellation does.
template <typename Source>
boost::asio::awaitable<void> wait_branch(Source& source) {
  if constexpr (requires { source.wait_ready_quiet(); }) {
    (void)co_await source.wait_ready_quiet();
  } else {
    co_await source.wait_ready();
  }
}
}  // namespace detail

// Sleeps until `deadline` on the coroutine's strand: true when it came, false when the wait was
// cancelled, never an exception. A select cancels its losing waits on almost every turn, and a
// loop that sleeps through most of its turns would otherwise unwind an exception on each.
boost::asio::awaitable<bool> sleep_until_quiet(const Clock& clock, SteadyTime deadline);

// A deadline as a source for `select`, waiting with sleep_until_quiet.
class QuietDeadline {
 public:
  QuietDeadline(std::shared_ptr<const Clock> clock, SteadyTime at)
      : clock_(std::move(clock)), at_(at) {}
  bool ready() const { return clock_->now() >= at_; }
  boost::asio::awaitable<bool> wait_ready_quiet() const { return sleep_until_quiet(*clock_, at_); }
  SteadyTime at() const { return at_; }

 private:
  std::shared_ptr<const Clock> clock_;
  SteadyTime at_;
};

// The index (in argument order) of a ready source. The caller then takes from that source,
// e.g. with try_recv; a single consumer finds it still ready.
template <typename... Sources>
boost::asio::awaitable<std::size_t> select(Sources&... sources) {
  static_assert(sizeof...(Sources) > 0);
  constexpr std::size_t count = sizeof...(Sources);
  const std::array<std::function<bool()>, count> ready{
      std::function<bool()>([&sources] { return sources.ready(); })...};
  for (;;) {
    const auto start = detail::random_index(count);
    for (std::size_t k = 0; k < count; ++k) {
      const auto i = (start + k) % count;
      if (ready[i]()) co_return i;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::experimental::make_parallel_group(
        boost::asio::co_spawn(executor, detail::wait_branch(sources), boost::asio::deferred)...)
        .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  }
}

}  // namespace async
