// A single value handed from one side to the other once. A sender dropped without sending
// closes the receiver; a receiver dropped first makes `send` answer false.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "lib/async/channel.h"
#include "lib/async/detail/wait_list.h"

namespace async {

namespace detail {

// The mutex guards the value and both flags, and each flag goes from false to true and never back.
// A set `sender_done` with an empty value means that nothing was sent or the value was already
// taken, so waits test the flag and not the value.
template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_gone = false;
  WaitList waiters;
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // After a successful send, or on a moved-from sender, `finish` returns early. Otherwise, if the
  // receiver is still there, its waiters wake and find no value.
  ~OneshotSender() { finish(std::nullopt); }

  // Hands `value` over; false when the receiver is gone or a value was already sent.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    // The first finish wins: a second send is refused and its value destroyed, leaving the stored
    // one untouched.
    if (state_->sender_done || state_->receiver_gone) return false;
    state_->sender_done = true;
    state_->value = std::move(value);
    state_->waiters.notify_all();
    // The mutex is still held, so the receiver cannot have taken the value yet: true for a send,
    // false for the destructor's nullopt.
    return state_->value.has_value();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // The value, or Closed when the sender went without sending.
  boost::asio::awaitable<tl::expected<T, RecvError>> receive() {
    co_await wait_ready();
    co_return try_receive();
  }
  tl::expected<T, RecvError> try_receive() {
    std::lock_guard lock(state_->mutex);
    return take();
  }
  tl::expected<T, RecvError> receive_blocking() {
    std::unique_lock lock(state_->mutex);
    // Waiting on the flag lets a sender dropped without sending end the wait too.
    state_->waiters.wait_blocking(lock, [raw = state_.get()] { return raw->sender_done; });
    return take();
  }
  // Refuses the value from now on.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // Only later sends are refused; a value stored before this stays and can still be taken.
    state_->receiver_gone = true;
  }

  // Stays true after the value was taken or when none was sent; a take then answers Closed.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_done;
  }
  boost::asio::awaitable<void> wait_ready() const {
    auto state = state_;
    return state->waiters.wait(
        state->mutex, [raw = state.get()] { return raw->sender_done; }, state);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  // The caller must hold the mutex. Empty is answered only while the sender may still send.
  tl::expected<T, RecvError> take() {
    if (state_->value) {
      T value = std::move(*state_->value);
      // Moving out leaves the optional engaged, so without this a second take would return a
      // moved-from value instead of Closed.
      state_->value.reset();
      return value;
    }
    return tl::unexpected(state_->sender_done ? RecvError::Closed : RecvError::Empty);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace async
