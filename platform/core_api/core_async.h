// Drives one asynchronous core call: the awaiting task is suspended, never blocked, while the
// core works; cancelling the task cancels the call; the CoreFuture is freed exactly once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ffi/orvane_client_core.h"
#include "platform/core_api/core_call.h"
#include "platform/core_api/handle_map.h"

namespace orvane::core_api {

// The shared concurrent executor on which every driver runs, never on a core thread.
boost::asio::thread_pool& sharedExecutor();

// A suspended driver waiting for its poll's answer; resumed exactly once.
class Continuation {
 public:
  virtual ~Continuation() = default;
  virtual void resume(std::int8_t pollResult) = 0;
};

HandleMap<std::shared_ptr<Continuation>>& continuationHandleMap();

// The one function the core calls after each poll.
extern "C" void orvaneContinuationCallback(std::uint64_t handle, std::int8_t pollResult);

// Keeps cancel and free of one CoreFuture apart: cancel at most once and never after or
// during free; free exactly once.
class CoreFutureOwner {
 public:
  enum class State : std::uint8_t { live = 0, cancelInFlight = 1, cancelled = 2, freed = 3 };

  CoreFutureOwner(CoreFuture handle, void (*cancelFunc)(CoreFuture), void (*freeFunc)(CoreFuture))
      : handle_(handle), cancelFunc_(cancelFunc), freeFunc_(freeFunc) {}

  // The cancellation hook of the awaiting task.
  void cancel();
  // The driver's final release.
  void release();
  State state();

 private:
  CoreFuture handle_;
  void (*cancelFunc_)(CoreFuture);
  void (*freeFunc_)(CoreFuture);
  std::mutex stateLock_;
  State state_ = State::live;
  bool freeRequested_ = false;
};

namespace detail {

using PollFn = void (*)(CoreFuture, ContinuationCallback, std::uint64_t);

// One call's driver: a plain state machine on a strand of the shared executor. It takes the
// cancellation of the awaiting task as a request that the strand turns into the owner's hook.
class DriverBase : public std::enable_shared_from_this<DriverBase> {
 public:
  DriverBase(std::function<CoreFuture()> futureFunc, PollFn pollFunc, void (*freeFunc)(CoreFuture),
             void (*cancelFunc)(CoreFuture));
  virtual ~DriverBase() = default;

  void start(bool cancelledBefore);
  // From any thread: the awaiting task was cancelled.
  void requestCancel();

 protected:
  // Completes the future and lifts the result; the failure, if any, is kept for delivery.
  virtual void completeAndLift() = 0;
  // Hands the outcome to the awaiting task, once.
  virtual void deliver() = 0;

  CoreFuture future_ = 0;
  std::exception_ptr failure_;

 private:
  friend class DriverContinuation;
  void pollCycle();
  void onPoll(std::int8_t code);
  void finish();

  std::function<CoreFuture()> futureFunc_;
  PollFn pollFunc_;
  void (*freeFunc_)(CoreFuture);
  void (*cancelFunc_)(CoreFuture);
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
  std::unique_ptr<CoreFutureOwner> owner_;
  bool cancelRequested_ = false;
  bool done_ = false;
};

// What a call's lift produces: its result, or a placeholder for a call without one.
template <typename Result>
using ValueOf = std::conditional_t<std::is_void_v<Result>, bool, Result>;

template <typename Low, typename Value>
struct LiftFnOf {
  using type = std::function<Value(Low)>;
};
template <typename Value>
struct LiftFnOf<void, Value> {
  using type = std::function<Value()>;
};
template <typename Low, typename Result>
using LiftFn = typename LiftFnOf<Low, ValueOf<Result>>::type;

template <typename Low, typename Result, typename Handler>
class Driver final : public DriverBase {
 public:
  using Value = ValueOf<Result>;

  Driver(std::function<CoreFuture()> futureFunc, PollFn pollFunc,
         Low (*completeFunc)(CoreFuture, CallStatus*), void (*freeFunc)(CoreFuture),
         void (*cancelFunc)(CoreFuture), LiftFn<Low, Result> liftFunc, Handler handler)
      : DriverBase(std::move(futureFunc), pollFunc, freeFunc, cancelFunc),
        completeFunc_(completeFunc),
        liftFunc_(std::move(liftFunc)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

 private:
  void completeAndLift() override {
    CallStatus status{0, {0, 0, nullptr}};
    if constexpr (std::is_void_v<Low>) {
      completeFunc_(future_, &status);
      checkCallStatus(status, ErrorType::orvaneError);
      value_.emplace(true);
    } else {
      const Low low = completeFunc_(future_, &status);
      checkCallStatus(status, ErrorType::orvaneError);
      value_.emplace(liftFunc_(low));
    }
  }

  void deliver() override {
    // The awaiting task goes on in its own context, never on this strand.
    auto executor = boost::asio::get_associated_executor(handler_);
    boost::asio::post(executor, [h = std::move(handler_), failure = std::move(failure_),
                                 value = std::move(value_), work = std::move(work_)]() mutable {
      std::move(h)(std::move(value), failure);
    });
  }

  Low (*completeFunc_)(CoreFuture, CallStatus*);
  LiftFn<Low, Result> liftFunc_;
  std::optional<Value> value_;
  boost::asio::any_io_executor work_;
  Handler handler_;
};

template <typename Low, typename Result>
boost::asio::awaitable<Result> await(std::function<CoreFuture()> futureFunc, PollFn pollFunc,
                                     Low (*completeFunc)(CoreFuture, CallStatus*),
                                     void (*freeFunc)(CoreFuture), void (*cancelFunc)(CoreFuture),
                                     LiftFn<Low, Result> liftFunc) {
  namespace asio = boost::asio;
  using Value = ValueOf<Result>;
  // A task cancelled before the call still starts it; its own cancellation check is held off
  // for the call, and restored afterwards.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelledBefore = state.cancelled() != asio::cancellation_type::none;
  auto initiate = [&](auto handler) {
    using H = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto driver = std::make_shared<Driver<Low, Result, H>>(
        futureFunc, pollFunc, completeFunc, freeFunc, cancelFunc, liftFunc, std::move(handler));
    if (slot.is_connected()) {
      std::weak_ptr<DriverBase> weak = driver;
      slot.assign([weak](asio::cancellation_type) {
        if (auto d = weak.lock()) d->requestCancel();
      });
    }
    driver->start(cancelledBefore);
  };
  // The exception travels second, so that it reaches this frame as a value and the task's own
  // cancellation check is restored before it is thrown.
  auto [value, failure] =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                    void(std::optional<Value>, std::exception_ptr)>(
          initiate, asio::use_awaitable);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

}  // namespace detail

// Starts the call with `futureFunc` (which clones the receiver and lowers the arguments), polls
// until Ready, completes, lifts the value and frees the future. Errors of status 1 are thrown
// as OrvaneError; status 3 as the standard cancellation error (operation_aborted).
template <typename Low, typename Result>
boost::asio::awaitable<Result> callCoreAsync(std::function<CoreFuture()> futureFunc,
                                             detail::PollFn pollFunc,
                                             Low (*completeFunc)(CoreFuture, CallStatus*),
                                             void (*freeFunc)(CoreFuture),
                                             void (*cancelFunc)(CoreFuture),
                                             std::function<Result(Low)> liftFunc) {
  return detail::await<Low, Result>(std::move(futureFunc), pollFunc, completeFunc, freeFunc,
                                    cancelFunc, std::move(liftFunc));
}

inline boost::asio::awaitable<void> callCoreAsyncVoid(std::function<CoreFuture()> futureFunc,
                                                      detail::PollFn pollFunc,
                                                      void (*completeFunc)(CoreFuture, CallStatus*),
                                                      void (*freeFunc)(CoreFuture),
                                                      void (*cancelFunc)(CoreFuture)) {
  return detail::await<void, void>(std::move(futureFunc), pollFunc, completeFunc, freeFunc,
                                   cancelFunc, {});
}

}  // namespace orvane::core_api
