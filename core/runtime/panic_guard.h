// Containment of programming faults at every crossing between the host and the core: a
// per-thread guard depth, a guarded call that swallows a fault without reading it, and the
// blocking bridge from a host thread onto the core runtime, refused on the runtime's own
// threads (blocking a worker there could deadlock the runtime).
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime/core_runtime.h"

namespace orvane::runtime {

// The guard depth of the calling thread; 0 outside every guarded region.
std::size_t guarded_depth();

// One level of the calling thread's guard depth, for the life of the token.
class PanicGuard {
 public:
  // Throws std::overflow_error "FFI panic guard depth overflowed" at the type's largest value.
  PanicGuard();
  ~PanicGuard();
  PanicGuard(const PanicGuard&) = delete;
  PanicGuard& operator=(const PanicGuard&) = delete;
};

// Logs the one record of a contained fault: never its payload or where it came from.
void log_contained_panic();

// Runs `body` inside a guard. A throw is caught, logged once without its payload, and reported
// as an empty result; a void body gives true on success.
template <typename F>
auto catch_guarded_unwind(F&& body) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  try {
    PanicGuard guard;
    if constexpr (std::is_void_v<R>) {
      body();
      return Out(true);
    } else {
      return Out(body());
    }
  } catch (...) {
    log_contained_panic();
    return Out{};
  }
}

// Thrown when a blocking call is made from a thread of the core runtime.
class BlockedRuntimeThread : public std::logic_error {
 public:
  BlockedRuntimeThread() : std::logic_error("blocking call on a core runtime thread") {}
};

// Runs the coroutine on the core runtime and blocks the calling host thread until it ends;
// rethrows what it threw.
template <typename T>
T block_on(boost::asio::awaitable<T> work) {
  if (current_thread_kind() != ThreadKind::Other) throw BlockedRuntimeThread();
  // Shared: the handler may still be inside set_value when the waiting thread moves on.
  auto promise = std::make_shared<std::promise<T>>();
  auto done = promise->get_future();
  // A strand of its own: operations the work races against each other never complete on two
  // runtime threads at once.
  // The void case is told by T, not by the handler's pack: a call to set_value() that does not
  // depend on the pack is checked by clang for every T.
  boost::asio::co_spawn(boost::asio::make_strand(core_runtime()), std::move(work),
                        [promise](std::exception_ptr error, auto... value) {
                          if (error) {
                            promise->set_exception(error);
                          } else if constexpr (std::is_void_v<T>) {
                            promise->set_value();
                          } else {
                            promise->set_value(std::move(value)...);
                          }
                        });
  return done.get();
}

}  // namespace orvane::runtime
