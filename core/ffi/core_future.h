// Pending asynchronous calls of the flat API. The host polls a future with a continuation,
// completes it once after it reported Ready, may cancel it, and frees it exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/ffi/orvane_client_core.h"

namespace orvane::ffi {

enum class FutureKind : std::uint8_t {
  u8,
  i8,
  u16,
  i16,
  u32,
  i32,
  u64,
  i64,
  f32,
  f64,
  buffer,
  void_
};

struct FutureOutcome {
  std::int8_t code = ORVANE_CALL_SUCCESS;
  // Integers and floats by their bits; a buffer result in `buffer`.
  std::uint64_t bits = 0;
  CoreBuffer buffer{};
  CoreBuffer error{};
  // Set when `bits` carries an object reference: drops it if the outcome is never delivered.
  void (*release_bits)(std::uint64_t bits) = nullptr;
};

using FutureResolve = std::function<void(FutureOutcome)>;
// Starts the work, which calls the resolver once when it ends; returns the work's abort.
using FutureStart = std::function<std::function<void()>(FutureResolve)>;

CoreFuture start_future(FutureKind kind, const FutureStart& start);
// The same, but the work starts at the first poll; a future freed or cancelled before it was
// polled never starts, and `start` with what it holds is released then.
CoreFuture start_future_on_first_poll(FutureKind kind, FutureStart start);
void poll_future(CoreFuture future, FutureKind kind, ContinuationCallback callback,
                 std::uint64_t data);
FutureOutcome complete_future(CoreFuture future, FutureKind kind);
void cancel_future(CoreFuture future, FutureKind kind);
void free_future(CoreFuture future, FutureKind kind);

// Futures started and not yet freed; for leak checks in tests.
std::size_t live_future_count();

}  // namespace orvane::ffi
