/*
 * Counts guard nesting separately for each thread and writes the fixed log record for a contained
 * fault.
 */
#include "core/runtime/panic_guard.h"

#include <limits>

#include "lib/log/log.h"

namespace orvane::runtime {
namespace {
thread_local std::size_t tls_depth = 0;
}  // namespace

std::size_t guarded_depth() {
  return tls_depth;
}

PanicGuard::PanicGuard() {
  // Thrown before the increment, since a throwing constructor gets no matching destructor call.
  if (tls_depth == std::numeric_limits<std::size_t>::max()) {
    throw std::overflow_error("FFI panic guard depth overflowed");
  }
  ++tls_depth;
}

PanicGuard::~PanicGuard() {
  if (tls_depth > 0) --tls_depth;
}

void log_contained_panic() {
  logging::logger("Core")->error("a panic was contained at the core boundary; payload withheld");
}

}  // namespace orvane::runtime
