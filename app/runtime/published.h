// An observable property of a main-thread object: readers register a callback, and a write
// notifies them when the value changed (or on every write, for the few properties that always
// notify). Confined to one thread; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace orvane::app {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }

 private:
  std::function<void()> cancel_;
};

class ChangeSignal {
 public:
  ChangeSignal() : observers_(std::make_shared<Observers>()) {}
  Subscription observe(std::function<void()> callback) {
    auto id = observers_->next++;
    observers_->callbacks.emplace(id, std::move(callback));
    std::weak_ptr<Observers> weak = observers_;
    return Subscription([weak, id] {
      if (auto observers = weak.lock()) observers->callbacks.erase(id);
    });
  }
  void notify() const {
    // A callback may subscribe or unsubscribe; call a snapshot.
    auto snapshot = observers_->callbacks;
    for (auto& [id, callback] : snapshot) callback();
  }

 private:
  struct Observers {
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<Observers> observers_;
};

template <typename T>
class Published {
 public:
  explicit Published(T initial = T{}) : value_(std::move(initial)) {}
  const T& get() const { return value_; }
  // Stores the value; notifies only when it differs from the stored one.
  void set(T value) {
    if (value_ == value) {
      value_ = std::move(value);
      return;
    }
    value_ = std::move(value);
    signal_.notify();
  }
  // Stores and always notifies.
  void setAndNotify(T value) {
    value_ = std::move(value);
    signal_.notify();
  }
  Subscription observe(std::function<void()> callback) {
    return signal_.observe(std::move(callback));
  }

 private:
  T value_;
  ChangeSignal signal_;
};

}  // namespace orvane::app
