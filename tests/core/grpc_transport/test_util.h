// Small helpers shared by the transport tests.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/grpc_transport/socket_protector.h"

namespace transport_test {

// Records every descriptor it is shown; refuses all when `refuse` is set.
class RecordingProtector final : public orvane::grpc_transport::SocketProtector {
 public:
  explicit RecordingProtector(bool refuse = false) : refuse_(refuse) {}
  tl::expected<void, orvane::grpc_transport::ProtectError> protect(int descriptor) override {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal is decided, so calls() counts refused sockets as well.
    seen_.push_back(descriptor);
    if (refuse_) return tl::unexpected(orvane::grpc_transport::ProtectError{"refused by test"});
    return {};
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  bool refuse_;
  mutable std::mutex mutex_;
  std::vector<int> seen_;
};

// A runtime of `threads` threads; `run` waits for a coroutine and returns its result.
class Runtime {
 public:
  // The work guard keeps run() from returning while no coroutine is queued, so the threads stay
  // ready between tasks.
  explicit Runtime(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even if a coroutine is still suspended, so an unfinished task cannot
  // hold up the joins. The threads must be joined before io_ is destroyed.
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Returns at once. The completion handler shares ownership of the promise, and an exception from
  // the coroutine is stored there and rethrown by the future's get().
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
  // Blocks the caller, so calling it from one of the runtime's own threads would take away a
  // thread the coroutine may need.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace transport_test
