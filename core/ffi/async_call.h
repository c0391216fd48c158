// Runs an asynchronous API operation as a task on the core runtime behind a CoreFuture.
// Dropping the future before its outcome was taken aborts the task.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <tl/expected.hpp>

#include "core/base/orvane_error.h"
#include "core/ffi/call.h"
#include "core/ffi/core_future.h"
#include "core/runtime/core_runtime.h"

namespace orvane::ffi {

template <typename T>
using AsyncOutcome = tl::expected<T, OrvaneError>;

// Lowers a finished operation into the future's outcome. Lowering faults become status 2.
// A task that unwinds after its abort did not panic, and nobody reads its outcome.
template <typename T, typename Lower>
FutureOutcome settle(std::exception_ptr thrown, bool aborted, AsyncOutcome<T>&& outcome,
                     Lower& lower) {
  if (thrown && aborted) return {ORVANE_CALL_CANCELLED, 0, {}, empty_buffer()};
  if (thrown) {
    note_contained_panic();
    return {ORVANE_CALL_ERROR, 0, {}, lower_error(OrvaneError::Panic())};
  }
  if (!outcome) return {ORVANE_CALL_ERROR, 0, {}, lower_error(outcome.error())};
  try {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return lower(std::move(*outcome));
    }
  } catch (const Panic& panic) {
    return {ORVANE_CALL_UNEXPECTED_ERROR, 0, {}, lower_string(panic.what())};
  } catch (...) {
    return {ORVANE_CALL_UNEXPECTED_ERROR, 0, {}, lower_string("Unknown panic!")};
  }
}

// `body` makes the operation's coroutine; `lower` turns its value into a FutureOutcome. With
// `on_first_poll`, nothing of the operation runs before the host first polls the future.
template <typename T, typename Body, typename Lower>
CoreFuture spawn_call(FutureKind kind, Body body, Lower lower, bool on_first_poll = false) {
  FutureStart starter =
      [body = std::move(body),
       lower = std::move(lower)](FutureResolve resolve) mutable -> std::function<void()> {
        namespace asio = boost::asio;
        auto strand = asio::make_strand(runtime::core_runtime());
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto aborted = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(
            strand, body(),
            asio::bind_cancellation_slot(
                signal->slot(), [resolve, lower, signal, aborted](std::exception_ptr thrown,
                                                                  AsyncOutcome<T> outcome) mutable {
                  resolve(settle<T>(thrown, aborted->load(), std::move(outcome), lower));
                }));
        return [strand, signal, aborted] {
          aborted->store(true);
          asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        };
      };
  if (on_first_poll) return start_future_on_first_poll(kind, std::move(starter));
  return start_future(kind, starter);
}

}  // namespace orvane::ffi
