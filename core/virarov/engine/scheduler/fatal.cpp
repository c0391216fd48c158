/*
 * Writes the message to the log and to stderr, then aborts, so no static destructor or atexit
 * handler runs.
 */
#include "core/virarov/engine/scheduler/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "lib/log/log.h"

namespace orvane::virarov::engine {

void fatal(std::string_view message) {
  logging::logger("Core")->critical("{}", message);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvane::virarov::engine
