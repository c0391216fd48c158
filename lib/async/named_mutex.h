// A mutex with a name and a poison flag. A critical section left by an exception marks the mutex
// poisoned, because the data it guards may be half-updated; the next `lock` then fails with
// PoisonedLock, whose text is the lock's name (a programming fault, contained where panics are).
// Callers whose data stays sound use `lock_ignoring_poison` to take the lock over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace async {

class PoisonedLock : public std::logic_error {
 public:
  explicit PoisonedLock(const std::string& lock_name) : std::logic_error(lock_name) {}
};

class NamedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Waits on `cv` with this lock, as std::condition_variable::wait does.
    template <typename Predicate>
    void wait(std::condition_variable& cv, Predicate ready) {
      cv.wait(lock_, std::move(ready));
    }
    template <typename Deadline, typename Predicate>
    bool wait_until(std::condition_variable& cv, const Deadline& deadline, Predicate ready) {
      return cv.wait_until(lock_, deadline, std::move(ready));
    }

   private:
    friend class NamedMutex;
    Guard(NamedMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    NamedMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit NamedMutex(std::string name) : name_(std::move(name)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  const std::string& name() const { return name_; }

  // Throws PoisonedLock (naming this lock) when an earlier holder left by an exception.
  [[nodiscard]] Guard lock();
  // Takes the lock even when poisoned; the flag stays set.
  [[nodiscard]] Guard lock_ignoring_poison();
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A value that is reached only through its named, poisonable lock.
template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    NamedMutex::Guard& lock() { return lock_; }

   private:
    friend class Mutex;
    Guard(NamedMutex::Guard lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    NamedMutex::Guard lock_;
    T* value_;
  };

  template <typename... Args>
  explicit Mutex(std::string name, Args&&... args)
      : mutex_(std::move(name)), value_(std::forward<Args>(args)...) {}

  [[nodiscard]] Guard lock() { return Guard(mutex_.lock(), value_); }
  [[nodiscard]] Guard lock_ignoring_poison() {
    return Guard(mutex_.lock_ignoring_poison(), value_);
  }
  bool poisoned() const { return mutex_.poisoned(); }
  void clear_poison() { mutex_.clear_poison(); }
  const std::string& name() const { return mutex_.name(); }

 private:
  NamedMutex mutex_;
  T value_;
};

}  // namespace async
