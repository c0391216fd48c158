// Waiting primitives of the network side: a counting semaphore whose timed wait follows an
// injectable clock, a shared deadline queue for fire-and-forget timer blocks, and the bridge
// that suspends a coroutine until some other thread resumes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/clock.h"

namespace orvane::provider {

class ClockSemaphore {
 public:
  void signal();
  // True when signalled before `deadline` on `clock`; a ManualClock deadline passes only when
  // the test advances it.
  bool waitUntil(const async::Clock& clock, async::SteadyTime deadline);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

// Runs `block` once `clock` reaches `deadline`, on a shared timer thread (real clocks) or on the
// thread that advances a ManualClock. A deadline already past runs at once on that thread's
// next turn. Blocks hold what they need weakly; nothing can cancel them.
void runAfter(const std::shared_ptr<const async::Clock>& clock, async::SteadyTime deadline,
              std::function<void()> block);

// Suspends the awaiting coroutine and hands `start` a resume function that any thread may call
// once; the coroutine resumes on its own executor with the value.
template <typename T, typename Start>
boost::asio::awaitable<T> suspendUntil(Start start) {
  auto value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::function<void(T)>([shared, executor](T result) {
          boost::asio::post(executor, [shared, result = std::move(result)]() mutable {
            std::move (*shared)(std::move(result));
          });
        }));
      },
      boost::asio::use_awaitable);
  co_return value;
}

}  // namespace orvane::provider
