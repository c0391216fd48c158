// The templates of register_flow.h.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace orvane::auth {

namespace detail {
inline bool is_abort(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}
}  // namespace detail

// Turns an exception thrown by the body into a Panic result, so the awaiting code has one error
// path to handle.
template <typename T>
Task<Result<T>> contained(Task<Result<T>> body) {
  std::optional<Result<T>> outcome;
  try {
    outcome.emplace(co_await std::move(body));
  } catch (const boost::system::system_error& e) {
    // An abort is a cancellation, not an outcome, so it keeps unwinding through the awaiting
    // coroutine.
    if (detail::is_abort(e)) throw;
    outcome.emplace(tl::unexpected(OrvaneError::Panic()));
  } catch (...) {
    outcome.emplace(tl::unexpected(OrvaneError::Panic()));
  }
  co_return std::move(*outcome);
}

template <typename T>
Task<Result<T>> guarded(std::shared_ptr<AuthCallbacks> callbacks, Task<Result<T>> body) {
  auto awaited_1 = contained(std::move(body));
  Result<T> outcome = co_await std::move(awaited_1);
  // Contained exceptions are reported here as well; an abort has already left by exception.
  if (!outcome) report_error(*callbacks, outcome.error());
  co_return outcome;
}

}  // namespace orvane::auth
