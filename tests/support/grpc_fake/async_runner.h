// Runs coroutines of the code under test on a small multi-threaded runtime and waits for them.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace transport_test {

class AsyncRunner {
 public:
  // `on_thread` runs first on each runtime thread (e.g. to enter a network namespace).
  explicit AsyncRunner(int threads = 2, std::function<void()> on_thread = {})
      : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, on_thread] {
        if (on_thread) on_thread();
        io_.run();
      });
    }
  }
  ~AsyncRunner() { stop(); }

  // Ends the runtime's threads; work not yet run stays queued until shutdown() or destruction.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Destroys the queued work. Work of one runtime can hold executors of another (a hop back to
  // a strand of the other context); stopping both and then shutting both down destroys all of
  // it while every context it refers to still exists.
  void shutdown() { io_.shutdown(); }

  boost::asio::io_context& io() { return io_; }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    return future;
  }

 private:
  // An io_context whose services can be shut down before it is destroyed.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::shutdown;
  };
  Context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace transport_test
