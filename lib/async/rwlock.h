// An asynchronous reader-writer lock over a value: many readers or one writer, waiting without
// blocking a thread. A waiting writer holds back new readers, so a stream of readers cannot
// starve it. Guards release on destruction, also when the coroutine holding one is aborted.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/async/detail/wait_list.h"

namespace async {

template <typename T>
class RwLock {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::size_t readers = 0;
    std::size_t waiting_writers = 0;
    bool writer = false;
    detail::WaitList waiters;

    void release_read() {
      std::lock_guard lock(mutex);
      --readers;
      waiters.notify_all();
    }
    void release_write() {
      std::lock_guard lock(mutex);
      writer = false;
      waiters.notify_all();
    }
  };

 public:
  class ReadGuard {
   public:
    // Holds nothing; for containers of results.
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        if (state_) state_->release_read();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() {
      if (state_) state_->release_read();
    }
    const T& operator*() const { return state_->value; }
    const T* operator->() const { return &state_->value; }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        if (state_) state_->release_write();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() {
      if (state_) state_->release_write();
    }
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit RwLock(T value = T{}) : state_(std::make_shared<State>(std::move(value))) {}

  boost::asio::awaitable<ReadGuard> read() const {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->writer && state->waiting_writers == 0) {
          ++state->readers;
          break;
        }
      }
      co_await state->waiters.wait(
          state->mutex,
          [raw = state.get()] { return !raw->writer && raw->waiting_writers == 0; }, state);
    }
    co_return ReadGuard(state);
  }

  boost::asio::awaitable<WriteGuard> write() const {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      ++state->waiting_writers;
    }
    // Counted as waiting until the wait ends, also when it is cancelled.
    struct Waiting {
      State* s;
      ~Waiting() {
        std::lock_guard lock(s->mutex);
        --s->waiting_writers;
        s->waiters.notify_all();
      }
    } waiting{state.get()};
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->writer && state->readers == 0) {
          state->writer = true;
          break;
        }
      }
      co_await state->waiters.wait(
          state->mutex, [raw = state.get()] { return !raw->writer && raw->readers == 0; }, state);
    }
    co_return WriteGuard(state);
  }

  // Without waiting; empty when the lock is not free for it.
  std::optional<ReadGuard> try_read() const {
    std::lock_guard lock(state_->mutex);
    if (state_->writer || state_->waiting_writers > 0) return std::nullopt;
    ++state_->readers;
    return ReadGuard(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace async
