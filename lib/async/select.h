// Waits on several sources at once (channel and one-shot receivers, watch receivers, deadlines:
// anything with `ready()` and `wait_ready()`) and names one that is ready. The check starts at
// a random source each time, so a busy source cannot starve the others.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace async {

namespace detail {
// A uniformly drawn index below `count`, from a per-thread generator.
std::size_t random_index(std::size_t count);
}  // namespace detail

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
        boost::asio::co_spawn(executor, sources.wait_ready(), boost::asio::deferred)...)
        .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  }
}

}  // namespace async
