// An owned handle to a coroutine running on its own strand of an executor. Dropping the handle
// aborts the task: the coroutine unwinds from its current suspension point with operation_aborted,
// so every guard on its stack still runs. `detach` lets it run on alone.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <tl/expected.hpp>

#include "lib/async/detail/wait_list.h"

namespace async {

struct JoinError {
  enum class Kind {
    Aborted,   // the task was aborted before it finished
    Panicked,  // the task ended by an exception
  };
  Kind kind;
  // The exception for Panicked. Never print its text: it may carry input.
  std::exception_ptr panic;

  std::string_view message() const {
    return kind == Kind::Aborted ? "task aborted" : "task panicked";
  }
};

namespace detail {

// The untyped part of a task's shared state.
struct TaskCore {
  std::mutex mutex;
  WaitList waiters;
  bool done = false;
  bool abort_requested = false;
  std::exception_ptr error;
  boost::asio::cancellation_signal signal;
  boost::asio::any_io_executor executor;

  void request_abort(std::shared_ptr<TaskCore> self);
  void finish(std::exception_ptr error);
  std::optional<JoinError> join_error();
};

boost::asio::any_io_executor make_task_executor(const boost::asio::any_io_executor& executor);

template <typename T>
struct TaskState : TaskCore {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

}  // namespace detail

// Aborts a task without owning it: dropping it does nothing, and it outlives the task harmlessly.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  // Asks the task to stop at its next suspension point; harmless once it has ended.
  void abort() const {
    if (core_) core_->request_abort(core_);
  }
  bool is_finished() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->done;
  }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

template <typename T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { abort(); }

  // Asks the task to stop at its next suspension point; returns at once. Harmless when finished.
  void abort() {
    if (state_) state_->request_abort(state_);
  }
  // Lets the task run on without this handle.
  void detach() { state_.reset(); }
  // A handle that can abort the task apart from this one (the join stays here).
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool valid() const { return state_ != nullptr; }
  // True once the task has ended (or when this handle holds none).
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Waits for the end of the task and takes its result.
  boost::asio::awaitable<tl::expected<T, JoinError>> join() {
    auto state = state_;
    co_await state->waiters.wait(
        state->mutex, [raw = state.get()] { return raw->done; }, state);
    co_return take(*state);
  }
  // The same for a plain thread. Never call it on the task's own executor.
  tl::expected<T, JoinError> join_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->waiters.wait_blocking(lock, [raw = state_.get()] { return raw->done; });
    lock.unlock();
    return take(*state_);
  }

 private:
  template <typename U>
  friend Task<U> spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<U>);

  static tl::expected<T, JoinError> take(detail::TaskState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (auto error = state.join_error()) return tl::unexpected(std::move(*error));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state.value);
    }
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` on its own strand of `executor` (so that aborting never races the coroutine).
template <typename T>
Task<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  Task<T> task;
  auto state = std::make_shared<detail::TaskState<T>>();
  state->executor = detail::make_task_executor(executor);
  task.state_ = state;
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(
        state->executor, std::move(body),
        boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) {
          if (!error) state->value.emplace(true);
          state->finish(error);
        }));
  } else {
    boost::asio::co_spawn(
        state->executor, std::move(body),
        boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr error, T value) {
          if (!error) state->value.emplace(std::move(value));
          state->finish(error);
        }));
  }
  return task;
}

}  // namespace async
