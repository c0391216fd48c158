// The one waiting mechanism behind the channels, watch, one-shot and task handles: coroutines and
// plain threads wait on a shared state guarded by a std::mutex and are woken by whoever changes
// it, from any thread. Coroutine waiters resume on their own executor and can be cancelled.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace async::detail {

class WaitList {
 public:
  struct Entry;

  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Suspends until `ready()` holds. `ready` is evaluated with `mutex` held (the caller must not
  // hold it): first at once, then after each notify. `keepalive` owns the state that holds this
  // list and the mutex. Cancellation ends the wait with boost::system::system_error
  // (operation_aborted).
  boost::asio::awaitable<void> wait(std::mutex& mutex, std::function<bool()> ready,
                                    std::shared_ptr<void> keepalive);
  // Blocks the calling thread until `ready()` holds; `lock` holds the list's mutex.
  void wait_blocking(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);

  // With the mutex held: every waiter re-checks its condition.
  void notify_all();

 private:
  std::list<std::shared_ptr<Entry>> entries_;
  std::condition_variable blocked_;
};

}  // namespace async::detail
