/*
 * Parks coroutines as list entries and plain threads on a condition variable, both tied to the
 * owner's mutex. A coroutine whose condition already holds is completed without being listed;
 * otherwise whoever takes its entry off the list completes it, be it a notify or a cancellation,
 * and the destructor ends what is left. Completing posts the handler to the waiter's executor, so
 * no coroutine resumes under the mutex.
 */
#include "lib/async/detail/wait_list.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace async::detail {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitList::Entry {
  Handler handler;
  // Keeps the waiter's execution context running while it waits on another thread's action.
  asio::any_io_executor executor;
  asio::cancellation_slot slot;

  // Called with the owner's mutex held, exactly once.
  void complete(boost::system::error_code error) {
    asio::post(executor, [handler = std::move(handler), slot = slot, error]() mutable {
      // Cleared first, because the resumed coroutine may use the same slot for its next operation.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(error);
    });
    executor = {};
  }
};

WaitList::WaitList() = default;

WaitList::~WaitList() {
  for (auto& entry : entries_) entry->complete(asio::error::operation_aborted);
}

asio::awaitable<void> WaitList::wait(std::mutex& mutex, std::function<bool()> ready,
                                     std::shared_ptr<void> keepalive) {
  auto fallback = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler, fallback),
                         asio::execution::outstanding_work.tracked);
        std::lock_guard lock(mutex);
        auto entry = std::make_shared<Entry>(Entry{Handler(std::move(handler)), executor, slot});
        // Checked under the lock that also covers the listing, so no change can slip in between
        // unnoticed.
        if (ready()) {
          entry->complete({});
          return;
        }
        entries_.push_back(entry);
        if (slot.is_connected()) {
          slot.assign([this, &mutex, weak = std::weak_ptr<Entry>(entry),
                       keepalive](asio::cancellation_type) {
            std::lock_guard lock(mutex);
            auto entry = weak.lock();
            if (!entry) return;
            const auto size = entries_.size();
            entries_.remove(entry);
            // A smaller size (3 to 2, say) proves the entry was still listed; if a notify took it
            // first, it is already completed and must not be completed again.
            if (entries_.size() != size) {
              // Disconnected so that the posted handler does not clear, and so destroy, the
              // cancellation handler running here.
              entry->slot = {};
              entry->complete(asio::error::operation_aborted);
            }
          });
        }
      },
      asio::use_awaitable);
}

void WaitList::wait_blocking(std::unique_lock<std::mutex>& lock,
                             const std::function<bool()>& ready) {
  blocked_.wait(lock, ready);
}

void WaitList::notify_all() {
  auto entries = std::move(entries_);
  // A moved-from list is valid but unspecified, so it is emptied explicitly.
  entries_.clear();
  for (auto& entry : entries) entry->complete({});
  blocked_.notify_all();
}

}  // namespace async::detail
