// One scripted operation of the core. A test decides what the next calls do: answer a value,
// fail with any error, or hang until released (then answer what is scripted by then). Blocking
// callers wait on a condition; coroutine callers suspend and honour cancellation by answering
// the scripted cancellation error. Every call is counted, so a test can wait for a call to have
// started instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <tl/expected.hpp>

#include "lib/async/detail/wait_list.h"

namespace orvane::testing {

template <typename T, typename E>
class ScriptedOp {
 public:
  using Result = tl::expected<T, E>;

  explicit ScriptedOp(Result initial, std::optional<E> cancelled = std::nullopt)
      : state_(std::make_shared<State>()) {
    state_->answer = std::move(initial);
    state_->cancelled = std::move(cancelled);
  }

  void answer(T value) { set(Result(std::move(value))); }
  void fail(E error) { set(Result(tl::unexpected(std::move(error)))); }
  // Later calls wait until `release`.
  void hang() {
    std::lock_guard guard(state_->mutex);
    state_->hanging = true;
  }
  // Lets every waiting call (and later ones) answer what is scripted.
  void release() {
    std::lock_guard guard(state_->mutex);
    state_->hanging = false;
    ++state_->releases;
    state_->cv.notify_all();
    state_->waiters.notify_all();
  }
  std::size_t calls() const {
    std::lock_guard guard(state_->mutex);
    return state_->calls;
  }
  std::size_t waiting() const {
    std::lock_guard guard(state_->mutex);
    return state_->waiting;
  }
  // Blocks until `n` calls have started (generous deadline); false when they did not.
  bool waitForCalls(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, deadline, [&] { return state_->calls >= n; });
  }
  std::vector<std::function<void()>>& observers() { return state_->observers; }

  // A blocking call, from any thread.
  Result call() {
    std::unique_lock lock(state_->mutex);
    ++state_->calls;
    state_->cv.notify_all();
    if (state_->hanging) {
      ++state_->waiting;
      auto generation = state_->releases;
      state_->cv.wait(lock, [&] { return state_->releases != generation; });
      --state_->waiting;
    }
    return state_->answer;
  }

  // A suspending call; cancellation answers the scripted cancellation error (or throws the
  // executor's operation-aborted error when none is scripted).
  boost::asio::awaitable<Result> callAsync() {
    auto state = state_;
    std::uint64_t generation = 0;
    bool hanging = false;
    {
      std::lock_guard guard(state->mutex);
      ++state->calls;
      state->cv.notify_all();
      hanging = state->hanging;
      generation = state->releases;
      if (hanging) ++state->waiting;
    }
    if (hanging) {
      bool aborted = false;
      try {
        auto waiting = state->waiters.wait(
            state->mutex, [raw = state.get(), generation] { return raw->releases != generation; }, state);
        co_await std::move(waiting);
      } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted || !state->cancelled) throw;
        aborted = true;
      }
      std::lock_guard guard(state->mutex);
      --state->waiting;
      if (aborted) co_return Result(tl::unexpected(*state->cancelled));
    }
    std::lock_guard guard(state->mutex);
    co_return state->answer;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    async::detail::WaitList waiters;
    Result answer;
    std::optional<E> cancelled;
    bool hanging = false;
    std::uint64_t releases = 0;
    std::size_t calls = 0;
    std::size_t waiting = 0;
    std::vector<std::function<void()>> observers;
    State() : answer(tl::unexpected(E{})) {}
  };
  void set(Result result) {
    std::lock_guard guard(state_->mutex);
    state_->answer = std::move(result);
  }
  std::shared_ptr<State> state_;
};

// Runs `body` on a thread of its own and joins it: the core calls its callbacks from its own
// threads, never from the caller's.
inline void callFromOtherThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

}  // namespace orvane::testing
