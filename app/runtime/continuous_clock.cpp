/*
 * Reads CLOCK_BOOTTIME, adds its seconds and nanoseconds into one duration since boot, and hands
 * out a single process-wide instance, created at the first request for it.
 */
#include "app/runtime/continuous_clock.h"

#include <time.h>

namespace orvane::app {

async::SteadyTime ContinuousClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return async::SteadyTime(std::chrono::duration_cast<async::Duration>(since));
}

std::shared_ptr<async::Clock> ContinuousClock::shared() {
  static auto clock = std::make_shared<ContinuousClock>();
  return clock;
}

}  // namespace orvane::app
