// Runs asynchronous operations of the main thread strictly one after another, in the order they
// were handed in, and gives every caller its own operation's result. Each operation runs in a
// task of its own: cancelling a waiting caller neither cancels nor skips it, and the caller
// still receives the result. An enqueue from inside one of this gate's own operations could
// only wait for itself; it stops the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/runtime/await.h"
#include "app/runtime/latch.h"
#include "app/runtime/task_scope.h"

namespace orvane::app {

class AsyncSerialGate {
 public:
  explicit AsyncSerialGate(boost::asio::any_io_executor main) : main_(std::move(main)) {}
  AsyncSerialGate(const AsyncSerialGate&) = delete;
  AsyncSerialGate& operator=(const AsyncSerialGate&) = delete;

  template <typename T>
  using Operation = std::function<boost::asio::awaitable<T>(TaskScope)>;

  // Must be called on the main thread. `scope` is the calling task's scope.
  template <typename T>
  boost::asio::awaitable<T> enqueue(TaskScope scope, Operation<T> operation) {
    if (scope.contains(this)) {
      std::fputs("AsyncSerialGate: enqueue from inside its own operation\n", stderr);
      std::abort();
    }
    auto inner = scope.with(this);
    auto previous = tail_;
    auto marker = std::make_shared<Latch>();
    auto slot = std::make_shared<Slot<T>>();
    tail_ = marker;
    boost::asio::co_spawn(
        main_,
        [previous, marker, slot, inner,
         op = std::move(operation)]() -> boost::asio::awaitable<void> {
          if (previous) co_await previous->wait();
          ORVANE_AWAIT(auto result, op(inner));
          slot->value.emplace(std::move(result));
          slot->done.open();
          marker->open();
        },
        boost::asio::detached);
    co_await slot->done.wait();
    co_return std::move(*slot->value);
  }

  bool isInsideEnqueuedOperation(const TaskScope& scope) const { return scope.contains(this); }

 private:
  template <typename T>
  struct Slot {
    std::optional<T> value;
    Latch done;
  };
  boost::asio::any_io_executor main_;
  std::shared_ptr<Latch> tail_;
};

}  // namespace orvane::app
