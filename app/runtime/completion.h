// Bridges a callback-style platform call into the awaiting coroutine. The callback may run on any
// thread and any number of times: the first call wins, and the coroutine resumes on its own
// executor. The wait does not react to cancellation: a platform call, once made, is seen
// through (what it answers may matter to the state the caller owns).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime/await.h"

namespace orvane::app {

template <typename T, typename Start>
boost::asio::awaitable<T> awaitCallback(Start start) {
  namespace asio = boost::asio;
  auto initiation = [start = std::move(start)](auto handler) mutable {
    using Handler = decltype(handler);
    struct Shared {
      std::atomic<bool> done{false};
      std::optional<Handler> handler;
    };
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<Shared>();
    shared->handler.emplace(std::move(handler));
    std::function<void(T)> complete = [shared, executor](T value) {
      if (shared->done.exchange(true)) return;
      asio::post(executor, [shared, value = std::move(value)]() mutable {
        auto h = std::move(*shared->handler);
        shared->handler.reset();
        std::move(h)(std::move(value));
      });
    };
    start(std::move(complete));
  };
  ORVANE_AWAIT(T value, asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
                            std::move(initiation), asio::use_awaitable));
  co_return value;
}

}  // namespace orvane::app
