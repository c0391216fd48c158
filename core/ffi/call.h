// One exported call: statuses, argument lifting, the panic guard and the last-resort catch,
// so that nothing unwinds across the flat interface.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

#include "core/base/object_ref.h"
#include "core/base/orvane_error.h"
#include "core/ffi/core_buffer.h"

namespace orvane::ffi {

// Status 1 with the serialised error: its index, then its display text as a String.
void set_error(CallStatus* status, const OrvaneError& error);
// Status 2 with a message as raw UTF-8.
void set_unexpected(CallStatus* status, std::string_view message);
CoreBuffer lower_error(const OrvaneError& error);

// "Failed to convert arg '<name>':\n<reason>".
std::string arg_failure(std::string_view name, std::string_view reason);

// Thrown by the helpers below when an argument does not lift; turned into status 2 by
// `exported`.
class ArgumentError : public Panic {
 public:
  using Panic::Panic;
};

template <typename T>
T lift_arg(std::string_view name, LiftResult<T> lifted) {
  if (!lifted) throw ArgumentError(arg_failure(name, lifted.error().text));
  return std::move(*lifted);
}

// A Bool argument passed as Int8: only 0 and 1 are values.
inline bool lift_bool(std::string_view name, std::int8_t value) {
  if (value != 0 && value != 1)
    throw ArgumentError(arg_failure(name, "unexpected byte for Boolean"));
  return value == 1;
}

template <typename T>
ObjectRef<T> lift_object(std::string_view name, std::uint64_t handle) {
  auto ref = adopt_handle<T>(handle);
  if (!ref) throw ArgumentError(arg_failure(name, to_string(ref.error())));
  return std::move(*ref);
}

// Records that a contained panic happened, without its payload.
void note_contained_panic();

// The core's panic guard: a throw inside `body` becomes OrvaneError::Panic.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    note_contained_panic();
    return tl::unexpected(OrvaneError::Panic());
  }
}

// The exported function's frame. A throw that reaches it is status 2: our own frame faults
// carry their fixed text, anything else "Unknown panic!". The result beside a failure is zero.
template <typename F>
auto exported(CallStatus* status, F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (const Panic& panic) {
    set_unexpected(status, panic.what());
  } catch (...) {
    set_unexpected(status, "Unknown panic!");
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// Lowers an operation's outcome: the value on success, status 1 and a zero value on error.
template <typename T, typename Lower>
auto finish(CallStatus* status, tl::expected<T, OrvaneError> outcome, Lower&& lower)
    -> decltype(lower(std::move(*outcome))) {
  using R = decltype(lower(std::move(*outcome)));
  if (!outcome) {
    set_error(status, outcome.error());
    return R{};
  }
  return lower(std::move(*outcome));
}

inline void finish(CallStatus* status, tl::expected<void, OrvaneError> outcome) {
  if (!outcome) set_error(status, outcome.error());
}

}  // namespace orvane::ffi
