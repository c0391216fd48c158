// A one-time event of the main thread: waiters resume (each on its own executor) once it is
// opened. The wait ignores cancellation: it is used where a caller must still receive the
// result of work that runs on regardless of it.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::app {

class Latch {
 public:
  bool isOpen() const { return open_; }
  void open() {
    if (open_) return;
    open_ = true;
    auto waiters = std::exchange(waiters_, {});
    for (auto& w : waiters) w();
  }
  boost::asio::awaitable<void> wait() {
    namespace asio = boost::asio;
    if (open_) co_return;
    auto initiation = [this](auto handler) {
      using Handler = decltype(handler);
      auto executor = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
      auto shared = std::make_shared<Handler>(std::move(handler));
      waiters_.push_back([shared, executor] {
        asio::post(executor, [shared]() mutable { std::move (*shared)(); });
      });
    };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        std::move(initiation), asio::use_awaitable);
    co_await std::move(operation);
  }

 private:
  bool open_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace orvane::app
