// Containment of a programming fault inside an operation of the profile or the preferences: the
// fault becomes `OrvaneError` Panic without its payload.
#pragma once

#include <type_traits>

#include <tl/expected.hpp>

#include "core/profile/orvane_error.h"

namespace orvane::profile {

template <typename F>
auto guard(F&& body) -> std::invoke_result_t<F> {
  try {
    return body();
  } catch (...) {
    // The payload may carry input; it is dropped, never shown.
    return tl::unexpected(OrvaneError::panic());
  }
}

}  // namespace orvane::profile
