// A bounded multi-producer, single-consumer queue. `try_send` never waits: it answers Full or
// Closed. The channel closes for the receiver when the last Sender is gone (after the queued
// values are received), and for senders when the Receiver closes it or is gone.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "lib/async/detail/wait_list.h"

namespace async {

enum class SendError { Full, Closed };
enum class RecvError { Empty, Closed };

constexpr std::string_view to_string(SendError error) {
  return error == SendError::Full ? "channel full" : "channel closed";
}
constexpr std::string_view to_string(RecvError error) {
  return error == RecvError::Empty ? "channel empty" : "channel closed";
}

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WaitList receiver_waiters;
  WaitList sender_waiters;

  bool receivable() const { return !queue.empty() || senders == 0; }
  bool sendable() const { return receiver_closed || queue.size() < capacity; }

  // With the mutex held.
  tl::expected<void, SendError> push(T& value) {
    if (receiver_closed) return tl::unexpected(SendError::Closed);
    if (queue.size() >= capacity) return tl::unexpected(SendError::Full);
    queue.push_back(std::move(value));
    receiver_waiters.notify_all();
    return {};
  }
  std::optional<T> pop() {
    if (queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue.front()));
    queue.pop_front();
    sender_waiters.notify_all();
    return value;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiver_waiters.notify_all();
  }

  // Queues `value` when there is room; never waits.
  tl::expected<void, SendError> try_send(T value) {
    std::lock_guard lock(state_->mutex);
    return state_->push(value);
  }
  // Waits for room; Closed when the receiver closes first.
  boost::asio::awaitable<tl::expected<void, SendError>> send(T value) {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto sent = state->push(value);
        if (sent || sent.error() == SendError::Closed) co_return sent;
      }
      co_await state->sender_waiters.wait(
          state->mutex, [raw = state.get()] { return raw->sendable(); }, state);
    }
  }
  // The same for a plain thread.
  tl::expected<void, SendError> send_blocking(T value) {
    std::unique_lock lock(state_->mutex);
    state_->sender_waiters.wait_blocking(lock, [raw = state_.get()] { return raw->sendable(); });
    return state_->push(value);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Closes the channel and drops what is still queued.
  ~Receiver() { drop(); }

  // The next value; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (auto value = state->pop()) co_return value;
        if (state->senders == 0 || state->receiver_closed) co_return std::nullopt;
      }
      co_await wait_ready();
    }
  }
  tl::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto value = state_->pop()) return std::move(*value);
    if (state_->senders == 0 || state_->receiver_closed) return tl::unexpected(RecvError::Closed);
    return tl::unexpected(RecvError::Empty);
  }
  std::optional<T> recv_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->receiver_waiters.wait_blocking(
        lock, [raw = state_.get()] { return raw->receivable() || raw->receiver_closed; });
    return state_->pop();
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_closed = true;
    state_->sender_waiters.notify_all();
    state_->receiver_waiters.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // For select: a value is queued or the channel is closed.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivable() || state_->receiver_closed;
  }
  boost::asio::awaitable<void> wait_ready() const {
    auto state = state_;
    return state->receiver_waiters.wait(
        state->mutex, [raw = state.get()] { return raw->receivable() || raw->receiver_closed; },
        state);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      dropped.swap(state_->queue);
      state_->sender_waiters.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace async
