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

// The body with a result that can be default-constructed, as co_spawn needs it.
template <typename T>
boost::asio::awaitable<std::optional<T>> hop_boxed(boost::asio::awaitable<T> body) {
  auto value = co_await std::move(body);
  co_return std::optional<T>(std::move(value));
}

template <typename T>
struct HopTraits {
  using Result = std::optional<T>;
  using Signature = void(std::exception_ptr, Result);
  static boost::asio::awaitable<Result> wrap(boost::asio::awaitable<T> body) {
    return hop_boxed(std::move(body));
  }
};

template <>
struct HopTraits<void> {
  using Signature = void(std::exception_ptr);
  static boost::asio::awaitable<void> wrap(boost::asio::awaitable<void> body) { return body; }
};

template <typename T>
class HopInitiation {
 public:
  HopInitiation(std::shared_ptr<HopCore> core, boost::asio::awaitable<T> body)
      : core_(std::move(core)), body_(std::move(body)) {}

  template <typename Handler>
  void operator()(Handler handler) {
    namespace asio = boost::asio;
    // Installed before the body starts: once it has, its end may resume the awaiting side (and
    // clear this slot) on another thread at any moment.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<HopForwarder>(core_);
    auto resume = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
    auto done = [core = core_, resume, handler = std::move(handler)](std::exception_ptr error,
                                                                      auto&&... value) mutable {
      core->done = true;
      asio::dispatch(resume, [handler = std::move(handler), error,
                              ... value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value)...);
      });
    };
    auto body = HopTraits<T>::wrap(std::move(body_));
    asio::co_spawn(core_->target, std::move(body),
                   asio::bind_cancellation_slot(core_->signal.slot(), std::move(done)));
  }

 private:
  std::shared_ptr<HopCore> core_;
  boost::asio::awaitable<T> body_;
};

}  // namespace detail

template <typename T>
boost::asio::awaitable<T> hop(boost::asio::any_io_executor target,
                              boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  auto core = std::make_shared<detail::HopCore>(std::move(target));
  // Named before awaiting: GCC 12 destroys some temporaries of a co_await expression twice.
  detail::HopInitiation<T> initiation(std::move(core), std::move(body));
  auto operation =
      asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::HopTraits<T>::Signature>(
          std::move(initiation), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(operation);
  } else {
    auto value = co_await std::move(operation);
    co_return std::move(*value);
  }
}

}  // namespace async
