/*
 * Holds the untyped half of a task: its strand, the abort request, the end that wakes joiners, and
 * the reading of that end as a JoinError.
 */
#include "lib/async/task.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace async::detail {

namespace asio = boost::asio;

asio::any_io_executor make_task_executor(const asio::any_io_executor& executor) {
  return asio::make_strand(executor);
}

void TaskCore::request_abort(std::shared_ptr<TaskCore> self) {
  {
    std::lock_guard lock(mutex);
    // Only the first abort of an unfinished task emits the signal.
    if (done || abort_requested) return;
    abort_requested = true;
  }
  // The signal belongs to the coroutine's strand: emit it there.
  asio::post(executor,
             [self = std::move(self)] { self->signal.emit(asio::cancellation_type::terminal); });
}

void TaskCore::finish(std::exception_ptr failure) {
  std::lock_guard lock(mutex);
  error = std::move(failure);
  done = true;
  waiters.notify_all();
}

// Called with the mutex held. A task that returns normally despite an abort has no error; one that
// throws anything but operation_aborted counts as Panicked even after an abort.
std::optional<JoinError> TaskCore::join_error() {
  if (!error) return std::nullopt;
  if (abort_requested) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        return JoinError{JoinError::Kind::Aborted, nullptr};
      }
    } catch (...) {
    }
  }
  return JoinError{JoinError::Kind::Panicked, error};
}

}  // namespace async::detail
