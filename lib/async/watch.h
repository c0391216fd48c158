// A single value that receivers watch for changes. A send equal to the current value changes
// nothing; several sends between two looks of a receiver coalesce into one change, showing the
// latest value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/async/detail/wait_list.h"

namespace async {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  // The current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The current value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  bool sender_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_alive;
  }

  // Waits for a value this receiver has not seen and marks it seen. False when the sender is
  // gone and nothing new is left to see.
  boost::asio::awaitable<bool> changed() {
    co_await wait_ready();
    std::lock_guard lock(state_->mutex);
    if (state_->version == seen_) co_return false;
    seen_ = state_->version;
    co_return true;
  }
  bool changed_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->waiters.wait_blocking(lock, [this] { return is_ready(); });
    if (state_->version == seen_) return false;
    seen_ = state_->version;
    return true;
  }

  // For select: an unseen value, or the sender is gone.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return is_ready();
  }
  boost::asio::awaitable<void> wait_ready() const {
    auto state = state_;
    const auto seen = seen_;
    return state->waiters.wait(
        state->mutex,
        [raw = state.get(), seen] { return raw->version != seen || !raw->sender_alive; }, state);
  }

 private:
  template <typename U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  bool is_ready() const { return state_->version != seen_ || !state_->sender_alive; }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { drop(); }

  // Stores `value` and wakes the receivers, unless it equals the current value. True when it
  // changed.
  bool send(T value) {
    return modify([&](T& current) {
      if (current == value) return false;
      current = std::move(value);
      return true;
    });
  }
  // Lets `edit` change the value in place; receivers wake only when it returns true.
  template <typename Edit>
  bool modify(Edit&& edit) {
    std::lock_guard lock(state_->mutex);
    if (!edit(state_->value)) return false;
    ++state_->version;
    state_->waiters.notify_all();
    return true;
  }
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.notify_all();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace async
