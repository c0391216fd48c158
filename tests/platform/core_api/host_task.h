// Helpers of the core client's tests through the platform classes: an asynchronous call awaited
// on its own thread as a host task would, errors as the core made them, and bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/core_api/orvane_error.h"

namespace orvane::core_api::host_task {

inline constexpr std::chrono::seconds kDeadline{20};

// One asynchronous call awaited on its own thread, as a host task would.
class AwaitedCall {
 public:
  explicit AwaitedCall(std::function<boost::asio::awaitable<void>()> task,
                       std::chrono::milliseconds deadline = kDeadline)
      : deadline_(deadline), work_(boost::asio::make_work_guard(io_)) {
    boost::asio::co_spawn(
        io_, std::move(task),
        boost::asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e) {
          std::lock_guard guard(lock_);
          error_ = e;
          done_ = true;
          cv_.notify_all();
        }));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AwaitedCall() {
    if (!finished(std::chrono::milliseconds(0))) cancel();
    finished(deadline_);
    work_.reset();
    thread_.join();
  }
  void cancel() {
    boost::asio::post(io_, [this] { signal_.emit(boost::asio::cancellation_type::terminal); });
  }
  bool finished(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, limit, [&] { return done_; });
  }
  // The thrown error, rethrown; nothing on success.
  void result() {
    EXPECT_TRUE(finished(deadline_));
    std::lock_guard guard(lock_);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Never destroyed, as a host's own executor is not: a thread of the shared executor may
  // still be returning from its post into it when the call has already finished.
  static boost::asio::io_context& kept_context() {
    static std::mutex lock;
    static auto* all = new std::vector<boost::asio::io_context*>();
    std::lock_guard guard(lock);
    all->push_back(new boost::asio::io_context());
    return *all->back();
  }
  std::chrono::milliseconds deadline_;
  boost::asio::io_context& io_ = kept_context();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::cancellation_signal signal_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// The error with its message as the core made it, without the case's display prefix.
inline OrvaneError caught(const std::function<void()>& call) {
  try {
    call();
  } catch (const OrvaneError& error) {
    std::string text = error.message();
    for (std::string_view prefix : {"invalid configuration: ", "session operation failed: "}) {
      if (text.starts_with(prefix)) text.erase(0, prefix.size());
    }
    return OrvaneError(error.kind(), text);
  } catch (const std::exception& other) {
    ADD_FAILURE() << "thrown: " << other.what();
    return OrvaneError(OrvaneError::Case::Panic, "");
  }
  ADD_FAILURE() << "no OrvaneError thrown";
  return OrvaneError(OrvaneError::Case::Panic, "");
}

// Polls `holds` until it is true or `limit` passes.
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds limit = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvane::core_api::host_task
