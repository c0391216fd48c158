// Runs an awaitable on another executor (usually a strand that guards some state) and resumes
// the awaiting coroutine on its own executor with the result or the exception. A cancellation of
// the awaiting coroutine reaches the body on the body's executor, and the awaiting coroutine
// resumes only once the body has ended.
//
// `co_spawn(target, body, use_awaitable)` does the same, but in Boost 1.81 its forwarding keeps
// a raw pointer into the awaiting coroutine's cancellation slot: a cancellation that races the
// body's end emits through freed memory. Here the forwarder owns a share of the state, and a
// forward that arrives after the end finds the body done and does nothing.
//
// `target` must run one handler at a time (a strand, or a context run by one thread).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/on_behalf.h"

namespace async {
namespace detail {

// Shared by the awaiting side and the body. After construction it is touched only on `target`.
struct HopCore {
  explicit HopCore(boost::asio::any_io_executor ex) : target(std::move(ex)) {}
  boost::asio::any_io_executor target;
  boost::asio::cancellation_signal signal;
  bool done = false;
};

// Sits in the awaiting coroutine's cancellation slot and moves each cancellation over to the
// body's executor, where the body's signal lives.
class HopForwarder {
 public:
  explicit HopForwarder(std::shared_ptr<HopCore> core) : core_(std::move(core)) {}
  void operator()(boost::asio::cancellation_type_t type) {
    boost::asio::post(core_->target, [core = core_, type] {
      if (!core->done) core->signal.emit(type);
    });
  }

 private:
  std::shared_ptr<HopCore> core_;
};

// The body's outcome, left on the shared state rather than passed through co_spawn: an
// exception then has one owner at a time, handed over through the executors' queues, which the
// thread sanitizer can follow (the C++ library's own reference count on it is invisible to it).
template <typename T>
struct HopState : HopCore {
  using HopCore::HopCore;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

template <typename T>
boost::asio::awaitable<void> hop_run(boost::asio::awaitable<T> body,
                                     std::shared_ptr<HopState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->value.emplace(true);
    } else {
      auto value = co_await std::move(body);
      state->value.emplace(std::move(value));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
}

template <typename T>
class HopInitiation {
 public:
  HopInitiation(std::shared_ptr<HopState<T>> state, boost::asio::awaitable<T> body)
      : state_(std::move(state)), body_(std::move(body)) {}

  template <typename Handler>
  void operator()(Handler handler) {
    namespace asio = boost::asio;
    // Installed before the body starts: once it has, its end may resume the awaiting side (and
    // clear this slot) on another thread at any moment.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<HopForwarder>(state_);
    auto resume = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    auto done = [state = state_, resume,
                 handler = std::move(handler)](std::exception_ptr failed_to_start) mutable {
      state->done = true;
      if (failed_to_start && !state->error) state->error = std::move(failed_to_start);
      asio::dispatch(resume, [state, handler = std::move(handler)]() mutable {
        auto error = std::exchange(state->error, nullptr);
        std::move(handler)(std::move(error), std::exchange(state->value, std::nullopt));
      });
    };
    auto run = hop_run(std::move(body_), state_);
    asio::co_spawn(state_->target, std::move(run),
                   asio::bind_cancellation_slot(state_->signal.slot(), std::move(done)));
  }

 private:
  std::shared_ptr<HopState<T>> state_;
  boost::asio::awaitable<T> body_;
};

}  // namespace detail

template <typename T>
boost::asio::awaitable<T> hop(boost::asio::any_io_executor target,
                              boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  using Value = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;
  // The body is done for whomever the awaiting side's work is.
  auto state = std::make_shared<detail::HopState<T>>(on_behalf_executor(std::move(target)));
  // Named before awaiting: GCC 12 destroys some temporaries of a co_await expression twice.
  detail::HopInitiation<T> initiation(std::move(state), std::move(body));
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&,
                                        void(std::exception_ptr, Value)>(std::move(initiation),
                                                                         asio::use_awaitable);
  [[maybe_unused]] auto value = co_await std::move(operation);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*value);
  }
}

}  // namespace async
