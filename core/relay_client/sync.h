// Blocking hand-over primitives of the relay threads: a one-shot reply, an unbounded command
// queue whose arrivals also signal an eventfd (so a thread polling a socket wakes for them), and
// an unbounded event queue with a timed receive.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::relay_client::detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <typename T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  std::atomic<bool> settled{false};  // value set or sender gone; read without the lock
};

// How long a waiter spins before it sleeps: a worker's answer usually comes within this, and a
// sleeping waiter costs a wake-up on the answering thread and a scheduler turn on its own.
inline constexpr std::chrono::microseconds kReplySpin{30};

// The receiving side: waits for the answer, or learns that none will come.
template <typename T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  // The answer, or nothing when the sender was dropped unanswered.
  std::optional<T> wait() {
    const auto spin_until = std::chrono::steady_clock::now() + kReplySpin;
    while (!state_->settled.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < spin_until) {
      cpu_relax();
    }
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
    return std::move(state_->value);
  }

 private:
  std::shared_ptr<ReplyState<T>> state_;
};

template <typename T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { drop(); }

  void send(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->settled.store(true, std::memory_order_release);
    }
    state_->cv.notify_all();
    state_.reset();
  }

 private:
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->settled.store(true, std::memory_order_release);
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto state = std::make_shared<ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

// Many producers, one consumer that never waits on it directly: it polls `wake_fd()` beside its
// socket and drains with `drain_wake` before taking commands.
template <typename T>
class CommandQueue {
 public:
  CommandQueue() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;
  ~CommandQueue() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  bool valid() const { return wake_fd_ >= 0; }
  int wake_fd() const { return wake_fd_; }

  // False (and the command dropped, with its reply sender) once the consumer is gone.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      queued_.fetch_add(1, std::memory_order_release);
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return value;
  }

  // Spins up to `limit` for a command to arrive; true when one is waiting.
  bool spin_for_command(std::chrono::microseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (queued_.load(std::memory_order_acquire) == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cpu_relax();
    }
    return true;
  }

  void drain_wake() {
    std::uint64_t count;
    (void)!::read(wake_fd_, &count, sizeof count);
  }

  // The consumer leaves: queued commands are dropped and later sends fail.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      queued_.store(0);
    }
  }

 private:
  int wake_fd_;
  std::mutex mutex_;
  std::deque<T> items_;
  std::atomic<std::size_t> queued_{0};
  bool closed_ = false;
};

// Unbounded, many producers; the receiver waits with a limit.
template <typename T>
class EventQueue {
 public:
  void send(T value) {
    std::function<void()> listener;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
      listener = listener_;
    }
    cv_.notify_one();
    if (listener) listener();
  }

  // Called after each send, outside the queue's lock, so a reader that waits elsewhere wakes.
  void set_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  // Calls the listener without an item: something the reader polls for changed.
  void poke() {
    std::function<void()> listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop();
  }

  // Absent deadline: no limit.
  std::optional<T> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline) {
      cv_.wait_until(lock, *deadline, [&] { return !items_.empty(); });
    } else {
      cv_.wait(lock, [&] { return !items_.empty(); });
    }
    return pop();
  }

 private:
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::function<void()> listener_;
};

}  // namespace orvane::relay_client::detail
