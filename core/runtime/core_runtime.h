// The process-wide runtime on which the core's asynchronous work runs as tasks, and its
// blocking pool for calls that may block for long (the platform's tunnel configuration, file
// and DNS work). Both kinds of thread are named "orvane-core" and carry a thread-local mark, so
// code can tell where it runs and refuse to block a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvane::runtime {

inline constexpr const char* kCoreThreadName = "orvane-core";

enum class ThreadKind { Other, Worker, Blocking };
// What the calling thread is: one of the runtime's workers, a blocking-pool thread, or neither.
ThreadKind current_thread_kind();

// Started on first use with its worker threads; never torn down, since worker threads may still
// be inside it while the process exits.
boost::asio::io_context& core_runtime();

// A bounded pool of named threads for blocking calls. Threads start on demand up to
// `max_threads` and leave after `keep_alive` idle; jobs beyond the free threads queue up to
// `max_queued`, and a job past that is refused rather than queued without bound.
class BlockingPool {
 public:
  struct Limits {
    std::size_t max_threads = 64;
    std::size_t max_queued = 1024;
    std::chrono::milliseconds keep_alive{10'000};
  };

  explicit BlockingPool(Limits limits);
  // Refuses new jobs, lets queued and running ones finish, and joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the queue is full or the pool is shutting down; the job is then not run.
  // A job must not throw: an escaping exception ends the process.
  [[nodiscard]] bool try_spawn(std::function<void()> job);

  std::size_t thread_count() const;
  std::size_t queued() const;

 private:
  void run_thread();

  const Limits limits_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

// The core runtime's blocking pool: never torn down either.
BlockingPool& blocking_pool();

// The error a blocking call completes with when the pool refused it.
boost::system::error_code pool_full_error();

namespace detail {

template <typename R>
struct BlockingState {
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Handler = std::function<void(std::exception_ptr, std::optional<Result>)>;
  std::mutex lock;
  Handler handler;  // empty once completed
};

template <typename R, typename F>
void start_blocking(BlockingPool& pool, F&& body, typename BlockingState<R>::Handler handler,
                    boost::asio::cancellation_slot slot) {
  using Result = typename BlockingState<R>::Result;
  auto state = std::make_shared<BlockingState<R>>();
  state->handler = std::move(handler);
  const auto finish = [state](std::exception_ptr error, std::optional<Result> value) {
    typename BlockingState<R>::Handler handler;
    {
      const std::lock_guard guard(state->lock);
      handler.swap(state->handler);
    }
    if (handler) handler(std::move(error), std::move(value));
  };
  if (slot.is_connected()) {
    // A cancelled wait completes at once; the job still runs to its end and its result is
    // destroyed unread.
    slot.assign([finish](boost::asio::cancellation_type) {
      finish(std::make_exception_ptr(
                 boost::system::system_error(boost::asio::error::operation_aborted)),
             std::nullopt);
    });
  }
  const bool accepted = pool.try_spawn([finish, body = std::forward<F>(body)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        body();
        finish(nullptr, Result{});
      } else {
        finish(nullptr, Result(body()));
      }
    } catch (...) {
      finish(std::current_exception(), std::nullopt);
    }
  });
  if (!accepted) {
    finish(std::make_exception_ptr(boost::system::system_error(pool_full_error())), std::nullopt);
  }
}

}  // namespace detail

// Runs `body` on the pool and resumes the awaiting coroutine on its own executor with the
// value, or rethrows what the body threw. A cancelled wait ends with operation_aborted at once;
// a refused job ends with pool_full_error(). The awaiting executor's context must last until the
// awaiter resumes; the job itself may run on after that.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> spawn_blocking(BlockingPool& pool, F body) {
  using Result = typename detail::BlockingState<R>::Result;
  auto initiation = [&pool, body = std::move(body)](auto handler) mutable {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto work = boost::asio::make_work_guard(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    detail::start_blocking<R>(
        pool, std::move(body),
        [shared, work](std::exception_ptr error, std::optional<Result> value) mutable {
          // Posted, never run inline: a cancellation completes from inside its own emit. The
          // handler and the work guard travel with the post (this runs once), so the pool
          // thread touches the awaiting context no more after posting: the awaiter may resume,
          // finish and destroy that context before the pool thread returns from here.
          auto executor = work.get_executor();
          boost::asio::post(executor,
                            [shared = std::move(shared), work = std::move(work),
                             error = std::move(error), value = std::move(value)]() mutable {
                              (*shared)(std::move(error), std::move(value));
                            });
        },
        slot);
  };
  std::optional<Result> result =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiation), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

template <typename F>
auto spawn_blocking(F body) {
  return spawn_blocking(blocking_pool(), std::move(body));
}

}  // namespace orvane::runtime
